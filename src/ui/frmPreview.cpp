/*
 * Fills a read-only window once, in the constructor, and never updates it. The row supplies the
 * three header labels, the preview supplies the body, and the cut, fromHtml and noText flags
 * decide which notes stand between them. The button and Escape both go through close(), which also
 * deletes the window.
 */
#include "ui/frmPreview.h"

#include "platform/ProgramInfo.h"
#include "platform/Twips.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// The window's size where the desktop gives none: about 80 columns and 30 lines.
constexpr QSize DefaultSize{9600, 7200};

// Header values are the sender's text: never markup, and selectable for copying.
QLabel* ValueLabel(const QString& name, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(text);
    return label;
}

} // namespace

frmPreview::frmPreview(const MailRow& row, const MessagePreview& preview, bool cut,
                       const QString& cutAt, QWidget* parent)
    : QWidget(parent, Qt::Window), m_row(row)
{
    setObjectName(QStringLiteral("frmPreview"));
    // The window must be created with new, and a pointer kept to it dangles once it is closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("プレビュー - ") +
                   (row.Subject.isEmpty() ? ProgramInfo::ProgramName() : row.Subject));
    // DefaultSize is in twips, 1440 to the inch: at 96 dpi 9600 x 7200 becomes 640 x 480 pixels.
    resize(Twips::ToPixels(DefaultSize, this));

    lblFrom = ValueLabel(QStringLiteral("lblFrom"), row.Sender, this);
    lblSubject = ValueLabel(QStringLiteral("lblSubject"), row.Subject, this);
    lblDate = ValueLabel(QStringLiteral("lblDate"), row.Date, this);
    auto* fields = new QGridLayout;
    const QString names[] = {QStringLiteral("差出人:"), QStringLiteral("件名:"),
                             QStringLiteral("日付:")};
    QLabel* values[] = {lblFrom, lblSubject, lblDate};
    // names and values run in parallel, so a further field needs an entry in both and a higher
    // bound here.
    for (int i = 0; i < 3; ++i) {
        fields->addWidget(new QLabel(names[i], this), i, 0, Qt::AlignRight | Qt::AlignTop);
        fields->addWidget(values[i], i, 1);
    }
    fields->setColumnStretch(1, 1);

    // The conditions are independent: a cut HTML mail gets two lines. With no line at all the
    // label is hidden and takes no space.
    QStringList notes;
    if (cut)
        notes << QStringLiteral("メールの初めの%1だけを表示しています").arg(cutAt);
    if (preview.fromHtml)
        notes << QStringLiteral("HTML のメールをテキストにして表示しています");
    if (preview.noText)
        notes << QStringLiteral("このメールにはテキストの部分がありません");
    lblNote = ValueLabel(QStringLiteral("lblNote"), notes.join(u'\n'), this);
    lblNote->setVisible(!notes.isEmpty());

    txtBody = new QPlainTextEdit(this);
    txtBody->setObjectName(QStringLiteral("txtBody"));
    txtBody->setReadOnly(true);
    // The text is set once and cannot be edited, so no undo history is kept for it.
    txtBody->setUndoRedoEnabled(false);
    txtBody->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    txtBody->setPlainText(preview.text);

    cmdClose = new QPushButton(QStringLiteral("閉じる"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    cmdClose->setDefault(true);
    connect(cmdClose, &QPushButton::clicked, this, &QWidget::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdClose);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(lblNote);
    layout->addWidget(txtBody, 1);
    layout->addLayout(buttons);
    // Focus on the body lets the arrow and page keys scroll at once.
    txtBody->setFocus();
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &QWidget::close);
}
