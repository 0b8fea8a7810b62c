/*
 * Keeps a form's place, size and shown state in the settings file and puts place and size back.
 * AttachForm comes first: it picks the section, and a flag set without a form restores nothing,
 * then or later. SetTwipsValue has to come before SetSecondFlag, which restores the size at once.
 * After that the event filter saves the geometry whenever the form hides. Lengths are stored in
 * twips and converted for the form, and KeepOnScreen corrects each restored result.
 */
#include "platform/SettingsStore.h"

#include "platform/MessageDialogs.h"
#include "platform/ProgramInfo.h"
#include "platform/Twips.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace {

const QString LeftKey = SettingsKeys::Left;
const QString TopKey = SettingsKeys::Top;
const QString WidthKey = SettingsKeys::Width;
const QString HeightKey = SettingsKeys::Height;
const QString ShownKey = SettingsKeys::Shown;

} // namespace

SettingsStore::SettingsStore(QObject* parent) : SettingsFile(parent) {}

SettingsStore::~SettingsStore() = default;

void SettingsStore::Tell(const QString& text)
{
    MessageDialogs::Instance().ShowMessage(m_form, text, MessageDialogs::Warning,
                                           ProgramInfo::ProgramName());
}

void SettingsStore::AttachForm(QWidget* form)
{
    Trace(QStringLiteral("AttachForm"));
    // Otherwise the old form would go on sending its events here. The flags and the minimum height
    // carry over to the new form.
    if (m_form)
        m_form->removeEventFilter(this);
    m_form = form;
    if (!form)
        return;
    // A form without an object name leaves the section as it was.
    if (!form->objectName().isEmpty())
        SetSection(form->objectName());
    form->installEventFilter(this);
}

void SettingsStore::SetFirstFlag(bool rememberPlace)
{
    Trace(QStringLiteral("SetFirstFlag"), QString::number(rememberPlace));
    m_rememberPlace = rememberPlace;
    if (rememberPlace)
        RestorePlace();
}

void SettingsStore::SetSecondFlag(bool rememberSize)
{
    Trace(QStringLiteral("SetSecondFlag"), QString::number(rememberSize));
    m_rememberSize = rememberSize;
    if (rememberSize)
        RestoreSize();
}

void SettingsStore::SetTwipsValue(qint32 twips)
{
    Trace(QStringLiteral("SetTwipsValue"), QString::number(twips));
    m_minimumHeightTwips = qMax(0, twips);
}

void SettingsStore::SetShown(bool shown)
{
    Trace(QStringLiteral("SetShown"), QString::number(shown));
    const Untraced untraced(*this);
    SetValue(ShownKey, shown);
}

bool SettingsStore::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_form && event->type() == QEvent::Hide)
        RememberGeometry();
    // The filter only watches: the hide event still reaches the form.
    return QObject::eventFilter(watched, event);
}

void SettingsStore::RememberGeometry()
{
    const Untraced untraced(*this);
    // A minimized form is skipped, and the values stored before stay.
    if (!m_form || m_form->isMinimized())
        return;
    // Four keys, one write of the file.
    const Batch batch(*this);
    auto store = [this](const QString& key, int twips) {
        // The default stands for a missing key and differs from any real length, so a first value
        // is written, while an unchanged one is not written again.
        if (GetValue(key, std::numeric_limits<qint32>::min()) != twips)
            SetValue(key, qint32(twips));
    };
    if (m_rememberPlace) {
        const QPoint place = m_form->pos();
        store(LeftKey, int(Twips::FromPixelsX(place.x(), m_form)));
        store(TopKey, int(Twips::FromPixelsY(place.y(), m_form)));
    }
    if (m_rememberSize) {
        store(WidthKey, int(Twips::FromPixelsX(m_form->width(), m_form)));
        store(HeightKey, int(Twips::FromPixelsY(m_form->height(), m_form)));
    }
}

void SettingsStore::RestorePlace()
{
    const Untraced untraced(*this);
    if (!m_form)
        return;
    // 0 or -1 would not do as the sign of a missing key: places left of or above the primary
    // screen are negative.
    constexpr qint32 none = std::numeric_limits<qint32>::min();
    const qint32 left = GetValue(LeftKey, none);
    const qint32 top = GetValue(TopKey, none);
    if (left == none || top == none)
        return;
    m_form->move(Twips::ToPixelsX(left, m_form), Twips::ToPixelsY(top, m_form));
    KeepOnScreen();
}

void SettingsStore::RestoreSize()
{
    const Untraced untraced(*this);
    if (!m_form)
        return;
    const qint32 width = GetValue(WidthKey, qint32(0));
    const qint32 height = GetValue(HeightKey, qint32(0));
    // Here 0 can mean missing, as no usable size is 0 or less.
    if (width <= 0 || height <= 0)
        return;
    // The minimum is applied in twips, before the conversion: a stored 3000 with a minimum of 4500
    // restores 4500.
    m_form->resize(Twips::ToPixelsX(width, m_form),
                   Twips::ToPixelsY(qMax(height, m_minimumHeightTwips), m_form));
    KeepOnScreen();
}

void SettingsStore::KeepOnScreen()
{
    // A place on a screen that is no longer attached, or a size beyond any screen (a window of
    // 32767 pixels square costs gigabytes to paint), would put the window out of reach.
    QScreen* screen = QGuiApplication::screenAt(m_form->geometry().center());
    // The centre decides which screen counts; if it lies on none, a point just inside the top left
    // corner is tried, then the primary screen.
    if (!screen)
        screen = QGuiApplication::screenAt(m_form->pos() + QPoint(20, 20));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = m_form->size().boundedTo(area.size());
    if (size != m_form->size())
        m_form->resize(size);
    // The size was cut to the area first, so the upper bound is never below the lower, which
    // std::clamp requires. With an area from 0 to 1920 and a form 800 wide, x may be 0 to 1120,
    // and 1500 becomes 1120. QRect::right() would be one pixel short.
    const int x = std::clamp(m_form->x(), area.left(), area.left() + area.width() - size.width());
    const int y = std::clamp(m_form->y(), area.top(), area.top() + area.height() - size.height());
    if (QPoint(x, y) != m_form->pos())
        m_form->move(x, y);
}
