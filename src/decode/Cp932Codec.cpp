#include "decode/Cp932Codec.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringEncoder>

#include <array>

namespace Cp932 {
namespace {

constexpr char16_t LeadMark = u'\uFFFE'; // in the single-byte table: the byte starts a pair

bool IsLead(uint b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool IsTrail(uint b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
int LeadIndex(uint b) { return b <= 0x9F ? int(b - 0x81) : int(b - 0xE0 + 0x1F); }
constexpr int LeadCount = 0x1F + 0x1D;

// The mapping is read once from the system's converter (ICU), byte by byte and pair by pair, so
// that decoding needs no converter state and bad bytes can be told apart from the converter's own
// substitution character.
struct Tables
{
    std::array<char16_t, 256> single{};
    std::array<std::array<char16_t, 256>, LeadCount> pair{};
    QHash<char16_t, quint16> codes;

    Tables()
    {
        // A fresh converter per probe: resetState() does not bring an ICU converter back.
        auto probe = [](QByteArrayView bytes) -> char16_t {
            QStringDecoder decoder("CP932");
            const QString s = decoder.decode(bytes);
            // ICU answers an unassigned code with its substitution character U+001A.
            if (decoder.hasError() || s.size() != 1 || s.at(0) == u'\x1A')
                return Replacement;
            return s.at(0).unicode();
        };
        // ASCII, control codes included, is itself, as Windows has it (ICU's table swaps three
        // control codes the IBM way).
        for (uint b = 0; b < 0x80; ++b)
            single[b] = char16_t(b);
        for (uint b = 0x80; b < 256; ++b) {
            const char c = char(b);
            single[b] = IsLead(b) ? LeadMark : probe({&c, 1});
        }
        for (uint lead = 0x81; lead <= 0xFC; ++lead) {
            if (!IsLead(lead))
                continue;
            auto& row = pair[LeadIndex(lead)];
            row.fill(Replacement);
            for (uint trail = 0x40; trail <= 0xFC; ++trail) {
                if (IsTrail(trail)) {
                    const char bytes[2] = {char(lead), char(trail)};
                    row[trail] = probe({bytes, 2});
                }
            }
        }
        // Several codes can name one character (the NEC and IBM extension rows); the
        // converter knows which of them Windows writes.
        auto addCode = [&](char16_t u) {
            if (u == Replacement || codes.contains(u))
                return;
            QStringEncoder encoder("CP932");
            const QByteArray b = encoder.encode(QStringView(&u, 1));
            if (encoder.hasError() || b.isEmpty() || b.size() > 2)
                return;
            const quint16 code =
                b.size() == 1 ? quint16(uchar(b[0])) : quint16(uchar(b[0]) << 8 | uchar(b[1]));
            if (CharFromCodeIn(code) == u)
                codes.insert(u, code);
        };
        for (uint b = 0x80; b < 256; ++b)
            if (single[b] != LeadMark)
                addCode(single[b]);
        for (const auto& row : pair)
            for (char16_t u : row)
                addCode(u);
    }

    char16_t CharFromCodeIn(quint16 code) const
    {
        if (code < 0x100) {
            const char16_t u = single[code];
            return u == LeadMark ? Replacement : u;
        }
        const uint lead = code >> 8;
        return IsLead(lead) ? pair[LeadIndex(lead)][code & 0xFF] : Replacement;
    }
};

// Built on first use of a byte or character beyond ASCII: reading the mapping from the converter
// costs more than a whole check of an empty mailbox, which never needs it.
const Tables& T()
{
    static const Tables tables;
    return tables;
}

bool IsAscii(QByteArrayView bytes)
{
    uchar any = 0;
    for (char c : bytes)
        any |= uchar(c);
    return any < 0x80;
}

} // namespace

QString Decode(QByteArrayView bytes)
{
    StreamDecoder decoder;
    QString text = decoder.Decode(bytes);
    text += decoder.Flush();
    return text;
}

QByteArray Encode(QStringView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80) { // ASCII maps to itself
            out.append(char(u));
            continue;
        }
        const Tables& t = T();
        const auto it = t.codes.constFind(u);
        if (it == t.codes.cend()) {
            out.append(Unencodable);
        } else if (*it < 0x100) {
            out.append(char(*it));
        } else {
            out.append(char(*it >> 8));
            out.append(char(*it & 0xFF));
        }
    }
    return out;
}

bool CanEncode(QStringView text)
{
    for (QChar ch : text)
        if (ch.unicode() >= 0x80 && !T().codes.contains(ch.unicode()))
            return false;
    return true;
}

QChar CharFromCode(quint16 code) { return QChar(code < 0x80 ? code : T().CharFromCodeIn(code)); }

std::optional<quint16> CodeOf(QChar ch)
{
    if (ch.unicode() < 0x80)
        return ch.unicode();
    const Tables& t = T();
    const auto it = t.codes.constFind(ch.unicode());
    if (it == t.codes.cend())
        return std::nullopt;
    return *it;
}

QString StreamDecoder::Decode(QByteArrayView bytes)
{
    // ASCII is itself: most of a conversation (every status line, every id) is, and it needs no
    // tables.
    if (m_pendingLead < 0 && IsAscii(bytes))
        return QString::fromLatin1(bytes);
    const Tables& t = T();
    // Every byte gives at most one character, and a lead byte left from the last piece at most
    // one more. The characters are written in place: appending them one by one costs several
    // times the decoding itself, and every reply passes through here.
    QString out(bytes.size() + 1, Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* next = begin;
    for (char c : bytes) {
        const uint b = uchar(c);
        if (m_pendingLead >= 0) {
            const uint lead = uint(m_pendingLead);
            m_pendingLead = -1;
            if (IsTrail(b)) {
                *next++ = t.pair[LeadIndex(lead)][b];
                continue;
            }
            // A lead byte without a trail byte is bad on its own; the byte after it starts afresh.
            *next++ = Replacement;
        }
        const char16_t u = t.single[b];
        if (u == LeadMark)
            m_pendingLead = int(b);
        else
            *next++ = u;
    }
    out.truncate(next - begin);
    return out;
}

QString StreamDecoder::Flush()
{
    if (m_pendingLead < 0)
        return {};
    m_pendingLead = -1;
    return QString(QChar(Replacement));
}

} // namespace Cp932
