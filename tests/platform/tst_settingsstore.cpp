#include "platform/SettingsStore.h"
#include "support/TempConfig.h"

#include <QFile>
#include <QSettings>
#include <QWidget>
#include <QtTest>

#include <memory>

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

private:
    std::unique_ptr<SettingsStore> NewStore(QWidget* form);
    void WriteRaw(const QString& section, const QString& key, const QString& raw);

    std::unique_ptr<TempConfig> m_config;
    QWidget m_form;
};

void tst_SettingsStore::initTestCase()
{
    m_config = std::make_unique<TempConfig>();
    m_form.setObjectName(QStringLiteral("frmTest"));
}

void tst_SettingsStore::init() { QFile::remove(NewStore(&m_form)->FilePath()); }

std::unique_ptr<SettingsStore> tst_SettingsStore::NewStore(QWidget* form)
{
    auto store = std::make_unique<SettingsStore>();
    store->AttachForm(form);
    store->SetAppName(QStringLiteral("mirobu-test"));
    return store;
}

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
    QTest::newRow("16-bit negative") << QVariant(qint32(qint16(-32768)));
    QTest::newRow("32-bit") << QVariant(qint32(2147483647));
    QTest::newRow("true") << QVariant(true);
    QTest::newRow("false") << QVariant(false);
    QTest::newRow("empty text") << QVariant(QString());
    QTest::newRow("text with commas") << QVariant(QStringLiteral("a, b, c"));
    QTest::newRow("text like a number") << QVariant(QStringLiteral("0123"));
    QTest::newRow("text with quotes, = and ;") << QVariant(QStringLiteral("\"x\"=y;z\\"));
    QTest::newRow("text with spaces around") << QVariant(QStringLiteral("  host  "));
    QTest::newRow("Japanese") << QVariant(QStringLiteral("受信サーバー"));
    QString controls;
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
        auto store = NewStore(&m_form);
        if (value.typeId() == QMetaType::Bool)
            store->SetValue(QStringLiteral("Key"), value.toBool());
        else if (value.typeId() == QMetaType::Int)
            store->SetValue(QStringLiteral("Key"), qint32(value.toInt()));
        else
            store->SetValue(QStringLiteral("Key"), value.toString());
    }
    auto next = NewStore(&m_form); // a fresh instance reads the file again, as the next run does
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
    store->DeleteValue(QStringLiteral("Gone"));
    QCOMPARE(NewStore(&m_form)->GetValue(QStringLiteral("Gone"), QStringLiteral("d")),
             QStringLiteral("d"));
}

void tst_SettingsStore::formsKeepTheirOwnSections()
{
    QWidget other;
    other.setObjectName(QStringLiteral("frmOther"));
    NewStore(&m_form)->SetValue(QStringLiteral("Shared"), qint32(1));
    NewStore(&other)->SetValue(QStringLiteral("Shared"), qint32(2));
    QCOMPARE(NewStore(&m_form)->GetValue(QStringLiteral("Shared"), qint32(0)), 1);
    QCOMPARE(NewStore(&other)->GetValue(QStringLiteral("Shared"), qint32(0)), 2);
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
    QCOMPARE(raw.value(QStringLiteral("frmTest/Yes")).toString(), QStringLiteral("-1"));
    QCOMPARE(raw.value(QStringLiteral("frmTest/No")).toString(), QStringLiteral("0"));
}

void tst_SettingsStore::handEditedValues_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<QString>("text");
    QTest::newRow("word where a number belongs") << "abc" << 99 << true << "abc";
    QTest::newRow("number with spaces") << "\" 12 \"" << 12 << true << " 12 ";
    QTest::newRow("beyond 32 bits") << "99999999999" << 2147483647 << true << "99999999999";
    QTest::newRow("true as a word") << "true" << 99 << true << "true";
    QTest::newRow("False as a word") << "False" << 99 << false << "False";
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
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly);
    // Someone widened the permissions: the next write narrows them again.
    QVERIFY(file.setPermissions(ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    store->SetValue(QStringLiteral("Password1"), QStringLiteral("other"));
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), ownerOnly);
}

void tst_SettingsStore::batchWritesTheFileOnce()
{
    auto store = NewStore(&m_form);
    store->SetValue(QStringLiteral("Before"), qint32(1));
    // Read the file itself: QSettings objects of one process share what they have not written.
    auto onDisk = [&] {
        QFile file(store->FilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    {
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
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.move(150, 100);
        window.resize(420, 310);
        window.hide();
    }
    QWidget restored;
    restored.setObjectName(QStringLiteral("frmWindow"));
    auto store = NewStore(&restored);
    store->SetTwipsValue(8000); // the size never comes back lower than this
    store->SetFirstFlag(true);
    store->SetSecondFlag(true);
    QCOMPARE(restored.pos(), window.pos());
    QCOMPARE(restored.width(), 420);
    QVERIFY(restored.height() >= 8000 * restored.logicalDpiY() / 1440 - 1);

    QWidget placeOnly;
    placeOnly.setObjectName(QStringLiteral("frmWindow"));
    placeOnly.resize(200, 100);
    auto second = NewStore(&placeOnly);
    second->SetFirstFlag(true);
    second->SetSecondFlag(false);
    QCOMPARE(placeOnly.pos(), window.pos());
    QCOMPARE(placeOnly.size(), QSize(200, 100));
}

QTEST_MAIN(tst_SettingsStore)
#include "tst_settingsstore.moc"
