// Forwarding to a real PostgreSQL server (a throwaway cluster on a Unix
// socket): every record arrives once, across a server stop and restart and a
// repeated forward, and the line's views add up.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "burnrecorder.h"
#include "burnstate.h"
#include "pgserver.h"
#include "recordforwarder.h"
#include "recordstore.h"
#include "resultgate.h"

namespace {

BurnRecord made(int port, int failStep) {
    BurnRecord r;
    r.id = BurnRecord::newId();
    r.station = QStringLiteral("line-a");
    r.variant = QStringLiteral("multi");
    r.port = port;
    r.portPath = QStringLiteral("path-%1").arg(port);
    r.planCommands = 14;
    r.startedAt = QDateTime::currentDateTimeUtc();
    r.endedAt = r.startedAt.addMSecs(2500);
    r.success = failStep < 0;
    r.failStep = failStep;
    r.failText =
        r.success ? QString() : QStringLiteral("[T %1][06:00:00]: it's \"broken\"").arg(port);
    r.logLines = {QStringLiteral("one"), QStringLiteral("two")};
    r.steps = {{2, r.startedAt}, {4, r.startedAt.addMSecs(10)}, {r.success ? 11 : 12, r.endedAt}};
    return r;
}

void submitAll(BurnRecorder &recorder, const QVector<BurnRecord> &records) {
    for (const BurnRecord &r : records)
        recorder.submit(r, ResultGate::hold(r.port));
}

} // namespace

TEST(RecordForwarder, ReadsTheServerAddress) {
    RecordForwarder::Target t =
        RecordForwarder::parseUrl("postgresql://op:s%40cret@db.line:6543/records?sslmode=disable");
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.host, "db.line");
    EXPECT_EQ(t.port, 6543);
    EXPECT_EQ(t.user, "op");
    EXPECT_EQ(t.password, "s@cret");
    EXPECT_EQ(t.database, "records");
    EXPECT_EQ(t.options, "sslmode=disable;connect_timeout=5");
    EXPECT_FALSE(t.shown.contains("cret")) << t.shown.toStdString();

    t = RecordForwarder::parseUrl("postgres:///line?host=/run/pg%20x&connect_timeout=2");
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.host, "/run/pg x");
    EXPECT_EQ(t.database, "line");
    EXPECT_EQ(t.options, "connect_timeout=2");

    EXPECT_FALSE(RecordForwarder::parseUrl("mysql://x/y").valid);
    EXPECT_FALSE(RecordForwarder::parseUrl("records.sqlite").valid);
}

TEST(RecordForwarder, EveryRecordReachesTheServerOnceAcrossARestart) {
    resetBurnState();
    ResultGate::reset();
    PgServer pg;
    ASSERT_TRUE(pg.made()) << pg.error().toStdString();
    ASSERT_TRUE(pg.start()) << pg.error().toStdString();
    QTemporaryDir dir;
    const QString path = RecordStore::pathIn(dir.path());
    QVector<BurnRecord> all;
    {
        BurnRecorder recorder({path, pg.url(), QStringLiteral("line-a"), 100});
        ASSERT_NE(recorder.forwarder(), nullptr);
        const QVector<BurnRecord> first{made(0, -1), made(1, -1), made(2, 11), made(3, -1),
                                        made(4, 5)};
        submitAll(recorder, first);
        all += first;
        ASSERT_TRUE(recorder.flush(10000));
        ASSERT_TRUE(recorder.forwarder()->drain(20000)) << gMainLog.get().toStdString();

        // The server goes down as if it crashed; burning goes on.
        ASSERT_TRUE(pg.stop(true));
        const QVector<BurnRecord> second{made(5, 11), made(6, -1), made(7, 11), made(0, -1),
                                         made(1, -1)};
        submitAll(recorder, second);
        all += second;
        ASSERT_TRUE(recorder.flush(10000)); // committed locally all the same
        EXPECT_FALSE(recorder.forwarder()->drain(500));
        EXPECT_EQ(gMainLog.get().count("cannot be reached"), 1) << gMainLog.get().toStdString();

        ASSERT_TRUE(pg.start()) << pg.error().toStdString();
        ASSERT_TRUE(recorder.forwarder()->drain(30000)) << gMainLog.get().toStdString();
        EXPECT_TRUE(gMainLog.get().contains("again"));
        EXPECT_EQ(recorder.forwarder()->forwarded(), 10);
    }

    // Forwarded again (as after a crash between the server's commit and the
    // outbox's): nothing changes on the server.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "requeue");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("INSERT INTO outbox (burn_id) SELECT id FROM burns LIMIT 4"));
    }
    QSqlDatabase::removeDatabase("requeue");
    {
        BurnRecorder recorder({path, pg.url(), QStringLiteral("line-a"), 100});
        ASSERT_TRUE(recorder.forwarder()->drain(20000));
        EXPECT_EQ(recorder.forwarder()->forwarded(), 0);
        RecordStore store;
        ASSERT_TRUE(store.open(path));
        EXPECT_EQ(store.outboxCount(), 0);
    }

    auto one = [&](const QString &sql) {
        const auto rows = pg.query(sql);
        EXPECT_EQ(rows.size(), 1) << sql.toStdString() << ": " << pg.error().toStdString();
        return rows.value(0);
    };
    QVariantList row = one("SELECT count(*), count(DISTINCT id) FROM burns");
    EXPECT_EQ(row.value(0).toInt(), 10);
    EXPECT_EQ(row.value(1).toInt(), 10);
    EXPECT_EQ(one("SELECT count(*) FROM steps").value(0).toInt(), 30);
    for (const BurnRecord &r : all) {
        row = one(QStringLiteral("SELECT result, fail_step, fail_text, "
                                 "to_char(ended_at AT TIME ZONE 'UTC', "
                                 "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM burns WHERE id = '%1'")
                      .arg(r.id));
        EXPECT_EQ(row.value(0).toString(), r.result());
        EXPECT_EQ(row.value(1).isNull(), r.success);
        if (!r.success) {
            EXPECT_EQ(row.value(1).toInt(), r.failStep);
            EXPECT_EQ(row.value(2).toString(), r.failText);
        }
        EXPECT_EQ(row.value(3).toString(), BurnRecord::isoTime(r.endedAt));
    }
    // The views add up to the burns.
    row = one("SELECT sum(burns), sum(successes), sum(failures) FROM yield_by_station_hour");
    EXPECT_EQ(row.value(0).toInt(), 10);
    EXPECT_EQ(row.value(1).toInt(), 6);
    EXPECT_EQ(row.value(2).toInt(), 4);
    const auto steps = pg.query("SELECT fail_step, failures, stations FROM failures_by_step "
                                "ORDER BY fail_step");
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[0].value(0).toInt(), 5);
    EXPECT_EQ(steps[0].value(1).toInt(), 1);
    EXPECT_EQ(steps[1].value(0).toInt(), 11);
    EXPECT_EQ(steps[1].value(1).toInt(), 3);
    EXPECT_EQ(steps[1].value(2).toInt(), 1);
    resetBurnState();
}
