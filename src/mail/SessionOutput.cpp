/*
 * Moves what one account's conversation has collected into the window, a piece at a time. Each
 * call of Write resumes from the writer's own positions in the log, rows and reports, so one
 * writer must stay with one account's output. PassShown is shared by the accounts of a pass and
 * carries the rows and text already used, which is why what one account may list depends on those
 * before it.
 */
#include "mail/SessionOutput.h"

#include "mail/MailCheckWindow.h"

namespace {

const QString CrLf = QStringLiteral("\r\n");

// The program's own lines start on a line of their own, whatever the server's last piece was.
void AppendOwnLine(MailCheckWindow& window, const QString& line)
{
    const QString log = window.LogText();
    if (!log.isEmpty() && !log.endsWith(u'\n'))
        window.AppendLog(CrLf);
    window.AppendLog(line + CrLf);
}

} // namespace

void OutputWriter::Write(const SessionOutput& output, MailCheckWindow& window, PassShown& pass,
                         bool done)
{
    if (!m_countLineDone && output.countLineEnd >= 0) {
        // The log is written only up to the end of the count line first, so that the notice about
        // left-out messages lands right below it.
        if (output.countLineEnd > m_logWritten)
            window.AppendLog(output.log.sliced(m_logWritten, output.countLineEnd - m_logWritten));
        m_logWritten = qMax(m_logWritten, output.countLineEnd);
        // Past the pass's row limit the messages are left out.
        m_allowed = qMin(output.messageCount, qMax(0, pass.rowLimit - pass.rows));
        if (m_allowed < output.messageCount)
            AppendOwnLine(window, QStringLiteral("一覧は%1件までのため、%2通を一覧に載せません")
                                      .arg(pass.rowLimit)
                                      .arg(output.messageCount - m_allowed));
        m_countLineDone = true;
    }
    if (output.log.size() > m_logWritten) {
        window.AppendLog(output.log.sliced(m_logWritten));
        m_logWritten = output.log.size();
    }

    // The account's rows so far at once, when the pass lets every one of them in.
    if (m_rowsWritten == 0 && output.rowsLetGo == 0 && !output.rows.isEmpty() &&
        (m_allowed < 0 || m_allowed >= output.rows.size())) {
        const qsizetype text = TextSize(output.rows);
        if (pass.text + text <= pass.textLimit) {
            pass.text += text;
            pass.rows += int(output.rows.size());
            m_rowsWritten = output.rows.size();
            window.AppendMailRows(output.rows);
        }
    }
    // Positions count from the account's first row, including those let go. With 40 let go, 10
    // held and 43 written, the loop starts at index 3 of the list and ends at position 50.
    for (; m_rowsWritten < output.rowsLetGo + output.rows.size(); ++m_rowsWritten) {
        if (m_allowed >= 0 && m_rowsWritten >= m_allowed)
            continue;
        const MailRow& row = output.rows[m_rowsWritten - output.rowsLetGo];
        const qsizetype size = row.TextSize();
        // A row too long for the remaining text is skipped and counted, but a shorter one after it
        // may still fit.
        if (pass.text + size > pass.textLimit) {
            ++m_leftOut;
            continue;
        }
        pass.text += size;
        ++pass.rows;
        window.AppendMailRow(row);
    }

    for (; m_reportsWritten < output.reports.size(); ++m_reportsWritten)
        window.ReportFailure(output.reports[m_reportsWritten], pass.startupCheck);

    if (done && m_leftOut + output.leftOutByText > 0) {
        AppendOwnLine(window,
                      QStringLiteral("一覧の文字数が上限に達したため、%1通を一覧に載せません")
                          .arg(m_leftOut + output.leftOutByText));
        m_leftOut = 0;
    }
}
