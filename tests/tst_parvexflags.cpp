#include <QTest>
class TestParvexFlags : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestParvexFlags)
#include "tst_parvexflags.moc"
