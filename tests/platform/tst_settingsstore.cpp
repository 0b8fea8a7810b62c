/*
 * Checks the settings file from both sides: values go in through one SettingsStore and come back
 * through a fresh one, or the test reads or writes the file directly to see its exact form. The
 * forms' object names choose the sections, and the store also saves and restores the geometry of
 * the window attached to it. The later tests put links, directories, pipes, oversized files and
 * leftovers at or beside the path and check what is told, kept or removed. All tests share one
 * path and one list of recorded message boxes, so init() must clear both before each data row.
 */
#include "platform/SettingsStore.h"
#include "support/TempConfig.h"

#include "platform/MessageDialogs.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QScreen>
#include <QSettings>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty one, so compare the result
// with text that is not empty.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The permission bits of what is at the path itself.
int Mode(const QString& path)
{
    // lstat does not follow a link, so a link gives its own bits. The mask 07777 drops the file
    // type and keeps the permissions with the set-id and sticky bits. A missing path gives -1,
    // which also lets a test show that a path stayed missing.
    struct stat info
    {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

} // namespace

// Qt Test runs the slots in the order they are declared and calls init() before each of them, and
// before each row of those with a _data() function.
class tst_SettingsStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void valuesComeBackInTheNextRun_data();
    void valuesComeBackInTheNextRun();
    void missingAndDeletedKeysGiveTheDefault();
    void formsKeepTheirOwnSections();
    void booleansAreStoredAsNumbers();
    void handEditedValues_data();
    void handEditedValues();
    void fileIsForItsOwnerOnly();
    void batchWritesTheFileOnce();
    void windowPlaceAndSizeAreRemembered();
    void hidingWritesTheFileOnce();
    void restoredGeometryStaysOnScreen_data();
    void restoredGeometryStaysOnScreen();
    void failedSavesAreToldOnce_data();
    void failedSavesAreToldOnce();
    void linkToOwnFileIsWrittenThrough();
    void readOnlyStoreReadsOnlyAFile_data();
    void readOnlyStoreReadsOnlyAFile();
    void tooLargeFileIsSetAside();
    void leftoversOfAKilledSaveAreRemoved();

private:
    // The caller owns the store. The form is only attached, so it must outlive the store.
    std::unique_ptr<SettingsStore> NewStore(QWidget* form);
    void WriteRaw(const QString& section, const QString& key, const QString& raw);

    // Lives from initTestCase() to the end of the run; the tests also put link targets in its
    // folder.
    std::unique_ptr<TempConfig> m_config;
    // Its object name, frmTest, is the section that the hand-written files in these tests use.
    QWidget m_form;
};

// Qt Test runs this once, before the first init(), which already needs the named form to build a
// store.
void tst_SettingsStore::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    m_form.setObjectName(QStringLiteral("frmTest"));
}

void tst_SettingsStore::init()
{
    // A store is built just to learn the path; the file is removed after that, so the stores of
    // the test itself start without one.
    const QString path = NewStore(&m_form)->FilePath();
    // isDir() follows links. Without the second condition, a link to a directory would have the
    // contents of its target deleted; QFile::remove() below takes away the link alone.
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
        QDir(path).removeRecursively();
    QFile::remove(path);
    MessageDialogs::Instance().SetScripted(true);
    // Drops the boxes recorded so far, so that a test counts its own.
    MessageDialogs::Instance().TakeShown();
}

// Stands for one run of the program: each call gives a new store on the same path, with the form's
// object name as its section. Name the form before calling this.
std::unique_ptr<SettingsStore> tst_SettingsStore::NewStore(QWidget* form)
{
    auto store = std::make_unique<SettingsStore>();
    store->AttachForm(form);
    store->SetAppName(QStringLiteral("mirobu-test"));
    return store;
}

// Replaces the whole file with one section and one key. The raw text is not quoted or escaped, so
// commas, spaces and quotes reach the reader as if typed by hand. A QVERIFY that fails here
// returns from this helper, not from the test that called it.
void tst_SettingsStore::WriteRaw(const QString& section, const QString& key, const QString& raw)
{
    const QString path = NewStore(&m_form)->FilePath();
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("[%1]\n%2=%3\n").arg(section, key, raw).toUtf8());
}

void tst_SettingsStore::valuesComeBackInTheNextRun_data()
{
    QTest::addColumn<QVariant>("value");
    // The inner cast wraps nothing, as -32768 is the lowest 16-bit value; widening it must keep
    // the sign.
    QTest::newRow("16-bit negative") << QVariant(qint32(qint16(-32768)));
    QTest::newRow("32-bit") << QVariant(qint32(2147483647));
    QTest::newRow("true") << QVariant(true);
    QTest::newRow("false") << QVariant(false);
    // An empty text that was stored must differ from a missing key, which would give "default" in
    // the test.
    QTest::newRow("empty text") << QVariant(QString());
    QTest::newRow("text with commas") << QVariant(QStringLiteral("a, b, c"));
    // Comes back as 0123; a detour through a number would lose the leading zero.
    QTest::newRow("text like a number") << QVariant(QStringLiteral("0123"));
    QTest::newRow("text with quotes, = and ;") << QVariant(QStringLiteral("\"x\"=y;z\\"));
    QTest::newRow("text with spaces around") << QVariant(QStringLiteral("  host  "));
    QTest::newRow("Japanese") << QVariant(QStringLiteral("受信サーバー"));
    QString controls;
    // Adds the 32 characters U+0000 to U+001F, among them the null and the line breaks that would
    // otherwise end an entry. With the two non-characters the text has 34 characters, and all must
    // return in the same order.
    for (char16_t c = 0; c < 0x20; ++c)
        controls.append(QChar(c));
    controls += QChar(0xFFFE);
    controls += QChar(0xFFFF);
    QTest::newRow("control characters and non-characters") << QVariant(controls);
}

void tst_SettingsStore::valuesComeBackInTheNextRun()
{
    QFETCH(QVariant, value);
    {
        // The scope destroys the first store before the next one is made, so no value can pass
        // between them in memory.
        auto store = NewStore(&m_form);
        // The overload is chosen by the type in the variant, so that each row goes through the
        // SetValue and GetValue meant for its type.
        if (value.typeId() == QMetaType::Bool)
            store->SetValue(QStringLiteral("Key"), value.toBool());
        else if (value.typeId() == QMetaType::Int)
            store->SetValue(QStringLiteral("Key"), qint32(value.toInt()));
        else
            store->SetValue(QStringLiteral("Key"), value.toString());
    }
    auto next = NewStore(&m_form); // a fresh instance reads the file again, as the next run does
    // The default is the opposite of the stored value: with true stored, a lost key would give
    // false and fail. The defaults 7 and "default" below do the same, since no row stores them.
    if (value.typeId() == QMetaType::Bool)
        QCOMPARE(next->GetValue(QStringLiteral("Key"), !value.toBool()), value.toBool());
    else if (value.typeId() == QMetaType::Int)
        QCOMPARE(next->GetValue(QStringLiteral("Key"), qint32(7)), value.toInt());
    else
        QCOMPARE(next->GetValue(QStringLiteral("Key"), QStringLiteral("default")),
                 value.toString());
}

void tst_SettingsStore::missingAndDeletedKeysGiveTheDefault()
{
    auto store = NewStore(&m_form);
    QCOMPARE(store->GetValue(QStringLiteral("Never"), qint32(qint16(1440))), 1440);
    QCOMPARE(store->GetValue(QStringLiteral("Never"), true), true);
    QCOMPARE(store->GetValue(QStringLiteral("Never"), QString()), QString());
    store->SetValue(QStringLiteral("Gone"), QStringLiteral("x"));
    // The key is deleted after it was stored, and a fresh store is asked, so the deletion must
    // have reached the file.
    store->DeleteValue(QStringLiteral("Gone"));
    QCOMPARE(NewStore(&m_form)->GetValue(QStringLiteral("Gone"), QStringLiteral("d")),
             QStringLiteral("d"));
}

void tst_SettingsStore::formsKeepTheirOwnSections()
{
    QWidget other;
    other.setObjectName(QStringLiteral("frmOther"));
    // Both stores use the same file and the same key. The second write must keep the section of
    // the first, or the value 1 would be gone when it is read back.
    NewStore(&m_form)->SetValue(QStringLiteral("Shared"), qint32(1));
    NewStore(&other)->SetValue(QStringLiteral("Shared"), qint32(2));
    QCOMPARE(NewStore(&m_form)->GetValue(QStringLiteral("Shared"), qint32(0)), 1);
    QCOMPARE(NewStore(&other)->GetValue(QStringLiteral("Shared"), qint32(0)), 2);
    // Reads the file without the store, which pins the layout: section from the form's object
    // name, then the key.
    QSettings raw(NewStore(&m_form)->FilePath(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("frmTest/Shared")).toInt(), 1);
    QCOMPARE(raw.value(QStringLiteral("frmOther/Shared")).toInt(), 2);
}

void tst_SettingsStore::booleansAreStoredAsNumbers()
{
    auto store = NewStore(&m_form);
    store->SetValue(QStringLiteral("Yes"), true);
    store->SetValue(QStringLiteral("No"), false);
    QSettings raw(store->FilePath(), QSettings::IniFormat);
    // True is -1 in the file, not 1 or "true". Settings files written earlier depend on this form,
    // so a change here changes the file format.
    QCOMPARE(raw.value(QStringLiteral("frmTest/Yes")).toString(), QStringLiteral("-1"));
    QCOMPARE(raw.value(QStringLiteral("frmTest/No")).toString(), QStringLiteral("0"));
}

void tst_SettingsStore::handEditedValues_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<QString>("text");
    // The test passes 99 and true as defaults, so 99 in the number column means that the text was
    // not taken as a number, and true may be either the value or the default.
    QTest::newRow("word where a number belongs") << "abc" << 99 << true << "abc";
    QTest::newRow("number with spaces") << "\" 12 \"" << 12 << true << " 12 ";
    // Clamped to the largest 32-bit value instead of wrapped or refused; the text form keeps all
    // eleven digits.
    QTest::newRow("beyond 32 bits") << "99999999999" << 2147483647 << true << "99999999999";
    QTest::newRow("true as a word") << "true" << 99 << true << "true";
    // Shows that words are read without regard to case: with true as the default, false can come
    // only from the text.
    QTest::newRow("False as a word") << "False" << 99 << false << "False";
    // QSettings splits an unquoted comma list into several strings; the store has to join them
    // again to give "a, b".
    QTest::newRow("unquoted list") << "a, b" << 99 << true << "a, b";
    QTest::newRow("zero") << "0" << 0 << false << "0";
}

void tst_SettingsStore::handEditedValues()
{
    QFETCH(QString, raw);
    QFETCH(int, number);
    QFETCH(bool, boolean);
    QFETCH(QString, text);
    WriteRaw(QStringLiteral("frmTest"), QStringLiteral("K"), raw);
    auto store = NewStore(&m_form);
    // One raw text is read in three ways from the same store, so a reading must not change what
    // the next one finds.
    QCOMPARE(store->GetValue(QStringLiteral("K"), qint32(99)), number);
    QCOMPARE(store->GetValue(QStringLiteral("K"), true), boolean);
    QCOMPARE(store->GetValue(QStringLiteral("K"), QString()), text);
}

void tst_SettingsStore::fileIsForItsOwnerOnly()
{
    constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    auto store = NewStore(&m_form);
    store->SetValue(QStringLiteral("Password1"), QStringLiteral("scrambled"));
    QFile file(store->FilePath());
    // Qt reports the rights of the current user beside those of the owner. They are masked out, so
    // that what remains must be exactly owner read and write, with nothing for group or others.
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly);
    // Someone widened the permissions: the next write narrows them again.
    QVERIFY(file.setPermissions(ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    store->SetValue(QStringLiteral("Password1"), QStringLiteral("other"));
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly);
}

void tst_SettingsStore::batchWritesTheFileOnce()
{
    auto store = NewStore(&m_form);
    // Outside a batch a value is written at once, which is why the file already holds Before=1
    // when the batch begins.
    store->SetValue(QStringLiteral("Before"), qint32(1));
    // Read the file itself: QSettings objects of one process share what they have not written.
    auto onDisk = [&] {
        QFile file(store->FilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    {
        // The batch ends with this scope, and its end is what writes the file. Until then the new
        // value is found through the store but not in the file.
        const SettingsStore::Batch batch(*store);
        store->SetValue(QStringLiteral("Inside"), qint32(2));
        QVERIFY(onDisk().contains("Before=1"));
        QVERIFY(!onDisk().contains("Inside")); // the file still holds what was stored before
        QCOMPARE(store->GetValue(QStringLiteral("Inside"), qint32(0)), 2);
    }
    QVERIFY(onDisk().contains("Inside=2"));
}

void tst_SettingsStore::windowPlaceAndSizeAreRemembered()
{
    QWidget window;
    window.setObjectName(QStringLiteral("frmWindow"));
    {
        auto store = NewStore(&window);
        store->SetFirstFlag(true);
        store->SetSecondFlag(true);
        window.setGeometry(120, 90, 400, 300);
        // The window is shown and exposed before it is moved, so the place and size to be saved
        // are those of a real, visible window, and hide() then stores them.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.move(150, 100);
        window.resize(420, 310);
        window.hide();
    }
    QWidget restored;
    restored.setObjectName(QStringLiteral("frmWindow"));
    auto store = NewStore(&restored);
    // Set before the two flags, because they restore the geometry: the checks below follow without
    // the window being shown. At 96 dpi, 8000 twips are 8000 * 96 / 1440 = 533 pixels, more than
    // the saved height of 310, so the limit decides the height while the width stays 420.
    store->SetTwipsValue(8000); // the size never comes back lower than this
    store->SetFirstFlag(true);
    store->SetSecondFlag(true);
    // Compared with the place the first window reports, not with 150,100, since the platform may
    // have put it elsewhere.
    QCOMPARE(restored.pos(), window.pos());
    QCOMPARE(restored.width(), 420);
    // The 1 allows for rounding between twips and pixels.
    QVERIFY(restored.height() >= 8000 * restored.logicalDpiY() / 1440 - 1);

    QWidget placeOnly;
    placeOnly.setObjectName(QStringLiteral("frmWindow"));
    placeOnly.resize(200, 100);
    auto second = NewStore(&placeOnly);
    second->SetFirstFlag(true);
    // With the second flag off the place is still restored, but the window keeps the 200 by 100 it
    // had.
    second->SetSecondFlag(false);
    QCOMPARE(placeOnly.pos(), window.pos());
    QCOMPARE(placeOnly.size(), QSize(200, 100));
}

void tst_SettingsStore::hidingWritesTheFileOnce()
{
    QWidget window;
    window.setObjectName(QStringLiteral("frmWindow"));
    auto store = NewStore(&window);
    store->SetFirstFlag(true);
    store->SetSecondFlag(true);
    window.setGeometry(100, 80, 300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.setGeometry(130, 90, 320, 210);
    // Taken after the last change of geometry, so the difference counts the writes made by hide()
    // alone. One write for each of the four keys would give before + 4.
    const int before = store->WriteCount();
    window.hide(); // place and size: four keys
    QCOMPARE(store->WriteCount(), before + 1);
}

void tst_SettingsStore::restoredGeometryStaysOnScreen_data()
{
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("a window of 32767 pixels square") << 0 << 0 << 491520 << 491520;
    // The file holds twips: at 96 dpi one pixel is 15 of them, so 4000 by 3000 is about 266 by 200
    // pixels. Such a window fits on an ordinary screen, and the place alone has to be corrected.
    QTest::newRow("far above and to the left") << -99999999 << -99999999 << 4000 << 3000;
    QTest::newRow("beyond the right and bottom edges") << 999999 << 999999 << 4000 << 3000;
    // Adding such a place and width gives 4294967294, beyond 32 bits, and so does multiplying
    // either by the dpi. The arithmetic must cope before the result is limited to the screen.
    QTest::newRow("the largest numbers") << 2147483647 << 2147483647 << 2147483647 << 2147483647;
}

void tst_SettingsStore::restoredGeometryStaysOnScreen()
{
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);
    {
        // The values are written past the store, which would not save such a geometry itself. The
        // scope matters: QSettings writes its changes when it is destroyed, before the store below
        // reads the file.
        QSettings raw(NewStore(&m_form)->FilePath(), QSettings::IniFormat);
        raw.beginGroup(QStringLiteral("frmWindow"));
        raw.setValue(QStringLiteral("Left"), left);
        raw.setValue(QStringLiteral("Top"), top);
        raw.setValue(QStringLiteral("Width"), width);
        raw.setValue(QStringLiteral("Height"), height);
    }
    QWidget window;
    window.setObjectName(QStringLiteral("frmWindow"));
    window.resize(300, 200);
    auto store = NewStore(&window);
    store->SetFirstFlag(true);
    store->SetSecondFlag(true);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole window must lie within the area left free by panels, not just a corner of it.
    QVERIFY2(area.contains(window.geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                              .arg(window.x())
                                                              .arg(window.y())
                                                              .arg(window.width())
                                                              .arg(window.height())));
    QVERIFY(window.width() > 0 && window.height() > 0);
}

void tst_SettingsStore::failedSavesAreToldOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // told in the box, found before anything is written
    // The texts say, in order: not a file, the link's target does not exist, and, for the last two
    // rows, the link's target is not a file of the user.
    QTest::newRow("a directory at the path") << "directory"
                                             << "ファイルではありません";
    QTest::newRow("a link that leads nowhere") << "dangling link"
                                               << "リンク先がありません";
    QTest::newRow("a link to a directory") << "link to a directory"
                                           << "リンク先がユーザーのファイルではありません";
    QTest::newRow("a link to another user's file") << "link to another user's file"
                                                   << "リンク先がユーザーのファイルではありません";
}

void tst_SettingsStore::failedSavesAreToldOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = NewStore(&m_form)->FilePath();
    // Each reason is told once until a save succeeds: one does, so this row's is told.
    NewStore(&m_form)->SetValue(QStringLiteral("Saved"), qint32(1));
    // Frees the path for the link or directory this row puts there. The remains of an earlier row
    // at the other place go too, whether a directory or a file.
    QVERIFY(QFile::remove(path));
    const QString elsewhere = m_config->Path() + QStringLiteral("/elsewhere");
    QDir(elsewhere).removeRecursively();
    QFile::remove(elsewhere);
    const QByteArray othersText = "[frmTest]\nA=5\n";
    if (kind == QLatin1String("link to another user's file")) {
        // Checked before anything is put at the path, so a skipped row leaves nothing behind.
        if (::geteuid() != 0)
            QSKIP("only root can make a file that belongs to another user");
        QFile others(elsewhere);
        QVERIFY(others.open(QIODevice::WriteOnly));
        others.write(othersText);
        others.close();
        QVERIFY(::chown(QFile::encodeName(elsewhere).constData(), 65534, 65534) == 0);
        QVERIFY(QFile::link(elsewhere, path));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
        // Qt's flags have four hexadecimal digits: owner, current user, group and others. 0x7755
        // is therefore mode 0755, and the unchanged mode later shows that the store did not narrow
        // the directory as it does its own file.
        QVERIFY(QFile::setPermissions(path, QFile::Permissions(0x7755)));
    } else {
        if (kind == QLatin1String("link to a directory"))
            QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, path));
    }
    // For a link the mode of its target is kept, as the link's own bits tell nothing. The target
    // of a dangling link gives -1 before and after, unless a save creates it.
    const int modeBefore = Mode(kind == QLatin1String("directory") ? path : elsewhere);
    {
        auto store = NewStore(&m_form);
        // Two saves fail for the same reason, yet one box is expected below.
        store->SetValue(QStringLiteral("A"), qint32(1));
        store->SetValue(QStringLiteral("B"), qint32(2));
        // The values of the run stay at hand, though they could not be saved.
        QCOMPARE(store->GetValue(QStringLiteral("B"), qint32(0)), 2);
    }
    const QList<MessageDialogs::Shown> boxes = MessageDialogs::Instance().TakeShown();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("設定を保存できませんでした(%1)").arg(reason)),
             qPrintable(boxes[0].text));
    QVERIFY(boxes[0].text.contains(path));
    QCOMPARE(boxes[0].style, int(MessageDialogs::Warning));
    // Nothing at the path, or where it leads, was changed.
    QCOMPARE(Mode(kind == QLatin1String("directory") ? path : elsewhere), modeBefore);
    if (kind == QLatin1String("dangling link"))
        QVERIFY(!QFileInfo::exists(elsewhere));
    else if (kind == QLatin1String("link to a directory"))
        QVERIFY(QDir(elsewhere).isEmpty());
    else if (kind == QLatin1String("link to another user's file"))
        QCOMPARE(ReadFile(elsewhere), othersText);
    QVERIFY(QFileInfo(path).isSymLink() || kind == QLatin1String("directory"));
    // QFile::remove() does not remove a directory: one at the path goes in the next init(), one at
    // the other place at the start of the next row.
    QFile::remove(path);
    QFile::remove(elsewhere);
}

void tst_SettingsStore::linkToOwnFileIsWrittenThrough()
{
    const QString path = NewStore(&m_form)->FilePath();
    const QString target = m_config->Path() + QStringLiteral("/dotfiles/mirobu.ini");
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[frmTest]\nKept=7\n");
    }
    // 0x6644 is mode 0644: readable by group and others, so that the 0600 expected after the save
    // shows a real change.
    QVERIFY(QFile::setPermissions(target, QFile::Permissions(0x6644)));
    QVERIFY(QFile::link(target, path));
    {
        auto store = NewStore(&m_form);
        QCOMPARE(store->GetValue(QStringLiteral("Kept"), qint32(0)), 7);
        store->SetValue(QStringLiteral("Added"), qint32(8));
    }
    // Renaming a new file over the path would replace the link itself and leave the target with
    // its old contents. The link must stay and the target must receive the value.
    QVERIFY(QFileInfo(path).isSymLink());
    QSettings written(target, QSettings::IniFormat);
    QCOMPARE(written.value(QStringLiteral("frmTest/Added")).toInt(), 8);
    QCOMPARE(Mode(target), 0600);
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
    QFile::remove(path);
}

void tst_SettingsStore::readOnlyStoreReadsOnlyAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // why it is not read; empty when it is
    QTest::newRow("a named pipe") << "pipe"
                                  << "ファイルではありません";
    QTest::newRow("a link to a named pipe") << "link to a pipe"
                                            << "リンク先がファイルではありません";
    QTest::newRow("a directory") << "directory"
                                 << "ファイルではありません";
    QTest::newRow("a link to the user's file") << "link to a file"
                                               << "";
}

// The list's store, which never writes, never opens what is not a file either: a named pipe
// would hold it until someone writes to it.
void tst_SettingsStore::readOnlyStoreReadsOnlyAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = NewStore(&m_form)->FilePath();
    // No store has saved anything for this row, so the folder may not exist yet.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QString elsewhere = m_config->Path() + QStringLiteral("/elsewhere");
    QFile::remove(elsewhere);
    const QString pipe = kind == QLatin1String("pipe") ? path : elsewhere;
    // Matches both the pipe at the path and the pipe behind a link; likewise "link" at the start
    // of the kind covers both link rows below.
    if (kind.endsWith(QLatin1String("pipe")))
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(path));
    if (kind == QLatin1String("link to a file")) {
        QFile file(elsewhere);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[frmTest]\nK=5\n");
    }
    if (kind.startsWith(QLatin1String("link")))
        QVERIFY(QFile::link(elsewhere, path));

    // A reader that opens the pipe waits there for a writer: this one lets it go on, and tells.
    std::atomic<bool> done = false;
    std::atomic<bool> opened = false;
    std::thread writer([&] {
        while (!done && kind.endsWith(QLatin1String("pipe"))) {
            // Opening a pipe for writing without waiting fails as long as nobody has it open for
            // reading. Success therefore proves that the store opened the pipe, and closing it
            // again gives that reader an end of file instead of a test that hangs.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                opened = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // No QVERIFY may stand between the start of the thread and join(): it would return early, and
    // destroying a thread that is not joined ends the program.
    auto store = NewStore(&m_form);
    store->SetReadOnly(true);
    const QString notRead = store->NotRead();
    const qint32 value = store->GetValue(QStringLiteral("K"), qint32(0));
    // Must come before join(), since the loop for a pipe has no other end. The checks wait until
    // the thread has finished, so that the last attempt counts too.
    done = true;
    writer.join();
    QVERIFY(!opened);
    QCOMPARE(notRead, reason);
    // The linked file holds K=5; in the other rows nothing is read and the default 0 comes back.
    QCOMPARE(value, reason.isEmpty() ? 5 : 0);
    QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(path).removeRecursively());
    QFile::remove(path);
    QFile::remove(elsewhere);
}

void tst_SettingsStore::tooLargeFileIsSetAside()
{
    const QString path = NewStore(&m_form)->FilePath();
    // init() clears the path alone, so a file set aside earlier has to be removed here.
    QFile::remove(path + QStringLiteral(".too-large"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[frmTest]\nK=5\n");
        // Lines starting with a semicolon are comments in an INI file, so the contents are valid
        // and K=5 could be read. The size alone keeps the file out: the first two lines are 10 + 4
        // = 14 bytes, which puts it 14 over the limit.
        file.write(QByteArray(SettingsStore::MaxFileSize, ';'));
    }
    {
        // The list's store, which never writes, reads nothing of it and leaves it where it is.
        auto readOnly = NewStore(&m_form);
        readOnly->SetReadOnly(true);
        QCOMPARE(readOnly->GetValue(QStringLiteral("K"), qint32(0)), 0);
        QVERIFY(readOnly->NotRead().contains(QStringLiteral("大きすぎます")));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".too-large")));
        QCOMPARE(QFileInfo(path).size(), SettingsStore::MaxFileSize + 14);
        QVERIFY(MessageDialogs::Instance().TakeShown().isEmpty());
    }
    // A store that may write moves the file aside on reading and tells the new name once. The full
    // size there shows that nothing was cut off.
    auto store = NewStore(&m_form);
    QCOMPARE(store->GetValue(QStringLiteral("K"), qint32(0)), 0); // not read: the defaults
    const QList<MessageDialogs::Shown> boxes = MessageDialogs::Instance().TakeShown();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(path + QStringLiteral(".too-large")),
             qPrintable(boxes[0].text));
    QCOMPARE(QFileInfo(path + QStringLiteral(".too-large")).size(),
             SettingsStore::MaxFileSize + 14);
    store->SetValue(QStringLiteral("K"), qint32(6));
    // The next save starts a new file at the path. Under 100 bytes, it can hold nothing of the
    // large one.
    QVERIFY(QFileInfo(path).size() < 100);
}

void tst_SettingsStore::leftoversOfAKilledSaveAreRemoved()
{
    const QString path = NewStore(&m_form)->FilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const auto make = [](const QString& name, qint64 age) {
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("[frmTest]\nK=");
        file.flush(); // the time is set after the last write
        // An age of 0 keeps the time of the write just made; 60 puts the file a minute into the
        // past.
        return age == 0 || file.setFileTime(QDateTime::currentDateTime().addSecs(-age),
                                            QFileDevice::FileModificationTime);
    };
    // What the writer leaves when the program is killed during a save, and what is not that.
    const QString leftover = path + QStringLiteral(".aB3xYz");
    const QString fresh = path + QStringLiteral(".Fresh1"); // another process's save, now
    const QString setAside = path + QStringLiteral(".too-large");
    // Six characters follow the dot here as in the leftover, but with hyphens among them: the
    // length alone must not mark a file for removal.
    const QString otherName = path + QStringLiteral(".a-b-cd");
    QVERIFY(make(leftover, 60) && make(fresh, 0) && make(setAside, 60) && make(otherName, 60));
    // The name has the form of a leftover and the target is a minute old, so this shows that a
    // link is left alone whatever its name and the age of its target.
    const QString link = path + QStringLiteral(".Link12");
    QVERIFY(QFile::link(setAside, link));

    {
        // A save that runs now holds the writer's lock: nothing of it is touched.
        QLockFile saving(path + QStringLiteral(".lock"));
        QVERIFY(saving.tryLock(0));
        // Reading a value is enough to start the clean-up; no save is needed. The 0 in tryLock()
        // above means that the lock is taken at once or not at all.
        NewStore(&m_form)->GetValue(QStringLiteral("K"), qint32(0));
        QVERIFY(QFileInfo::exists(leftover));
    }
    // The lock was released at the end of the scope, so the same call now removes the old leftover
    // and nothing else.
    NewStore(&m_form)->GetValue(QStringLiteral("K"), qint32(0));
    QVERIFY(!QFileInfo::exists(leftover));
    QVERIFY(QFileInfo::exists(fresh));
    QVERIFY(QFileInfo::exists(setAside));
    QVERIFY(QFileInfo::exists(otherName));
    QVERIFY(QFileInfo(link).isSymLink());
    for (const QString& name : {fresh, setAside, otherName, link})
        QFile::remove(name);
}

// Creates the application object before the test object, which the QWidget member needs: a widget
// cannot be built without a QApplication.
QTEST_MAIN(tst_SettingsStore)
#include "tst_settingsstore.moc"
