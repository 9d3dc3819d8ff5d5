// Progress of long work: what the library reports to its handler, and what
// mboxtool shows of it on standard error.

#include "testutil.h"

#include <morvane/mbox.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace TestUtil;
using Morvane::MBox;
using Morvane::MBoxEntry;

namespace {

// Large enough that a load takes a good part of a second under the
// sanitizers, so that reports come while it runs.
QByteArray bigMailbox()
{
    QByteArray message = separator1 + "Subject: filler\n\n";
    message += QByteArray(4000, 'x') + "\n\n";
    return message.repeated(40000);
}

struct Report
{
    quint64 done;
    quint64 total;
    qint64 atMs;
    bool inCallerThread;
};

} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void handlerReports_data();
    void handlerReports();
    void toolShowsProgressOnlyWhenAsked_data();
    void toolShowsProgressOnlyWhenAsked();

private:
    MailboxDir m_dir;
};

void TestProgress::initTestCase()
{
    QVERIFY(m_dir.write(bigMailbox()));
}

void TestProgress::handlerReports_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("load") << u"load"_s;
    QTest::newRow("copy") << u"copy"_s;
    QTest::newRow("purge") << u"purge"_s;
}

// The reports never go backwards, end with done equal to total, come no
// more often than the bound allows, and come in the caller's thread.
void TestProgress::handlerReports()
{
    QFETCH(QString, operation);
    const QString work = m_dir.filePath(u"work"_s);
    QFile::remove(work);
    QVERIFY(QFile::copy(m_dir.path(), work));
    const QString copy = m_dir.filePath(u"copy"_s);
    QFile::remove(copy);

    MBox mbox;
    QList<Report> reports;
    QElapsedTimer timer;
    QThread *const caller = QThread::currentThread();
    const auto record = [&](quint64 done, quint64 total) {
        reports.append({done, total, timer.elapsed(), QThread::currentThread() == caller});
    };
    if (operation != u"load"_s)
        QVERIFY(mbox.load(work));
    mbox.setProgressHandler(record);
    timer.start();
    bool ok = false;
    if (operation == u"load"_s) {
        ok = mbox.load(work);
    } else if (operation == u"copy"_s) {
        ok = mbox.save(copy);
    } else {
        QList<MBoxEntry> deleted;
        const QList<MBoxEntry> entries = mbox.entries();
        for (qsizetype i = 0; i < entries.size(); i += 2)
            deleted.append(entries.at(i));
        ok = mbox.purge(deleted);
    }
    const qint64 elapsed = timer.elapsed();
    QVERIFY(ok);
    QVERIFY2(!reports.isEmpty(), "no report at all");
    for (qsizetype i = 0; i < reports.size(); ++i) {
        const Report &r = reports.at(i);
        QVERIFY2(r.inCallerThread, "a report came from another thread");
        QVERIFY2(r.done <= r.total && r.total == reports.first().total,
                 qPrintable(u"report %1: %2 of %3"_s.arg(i).arg(r.done).arg(r.total)));
        if (i > 0)
            QVERIFY2(r.done >= reports.at(i - 1).done, "progress went backwards");
    }
    QCOMPARE(reports.constLast().done, reports.constLast().total);
    QVERIFY(reports.constLast().total > 0);
    // At most one report per 100 ms, and the final one.
    QVERIFY2(reports.size() <= elapsed / 100 + 2,
             qPrintable(u"%1 reports in %2 ms"_s.arg(reports.size()).arg(elapsed)));

    // Without a handler nothing is called, and the work is the same.
    mbox.setProgressHandler({});
    reports.clear();
    QVERIFY(mbox.load(work));
    QVERIFY(reports.isEmpty());
}

void TestProgress::toolShowsProgressOnlyWhenAsked_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("shown");
    QTest::newRow("pipe-by-default") << QStringList() << false;
    QTest::newRow("forced-on-a-pipe") << QStringList{u"--progress"_s} << true;
    QTest::newRow("turned-off") << QStringList{u"--progress"_s, u"--no-progress"_s} << false;
}

// On a pipe only the results come out, unless the bar is forced.
void TestProgress::toolShowsProgressOnlyWhenAsked()
{
    QFETCH(QStringList, options);
    QFETCH(bool, shown);
    const QString tool = QStringLiteral(MORVANE_MBOXTOOL);
    if (tool.isEmpty() || !QFile::exists(tool))
        QSKIP("mboxtool is not built");
    QProcess process;
    process.start(tool, options + QStringList{u"count"_s, m_dir.path()});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("40000\n"));
    const QByteArray err = process.readAllStandardError();
    if (shown)
        QVERIFY2(err.contains("100%") && err.contains("MiB/s") && err.endsWith('\n'),
                 err.constData());
    else
        QVERIFY2(err.isEmpty(), err.constData());
}

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
