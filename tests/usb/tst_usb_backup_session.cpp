#include <QtTest/QtTest>
class T : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(T)
#include "tst_usb_backup_session.moc"
