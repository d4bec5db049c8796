// Defines ChannelStatement: its strict text form and the checks the updater makes on it.
#include "channelstatement.h"

#include "crypto.h"

#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QObject>

namespace {

// Compared byte for byte with the first line in parse and put at the head of every signed part, so
// a statement carrying any other first line is Malformed.
const QByteArray kFirstLine = QByteArrayLiteral("mv3 channel statement 1");

bool isLowerHex(const QByteArray &text)
{
    // An odd count of hex digits cannot be whole bytes, so "abc" is refused. The empty value has
    // even size and passes, which is how an empty value is allowed.
    if (text.size() % 2 != 0)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// "name: value" with a lower-case hex value (empty allowed).
bool hexField(const QByteArray &line, const char *name, QByteArray &bytes)
{
    const QByteArray prefix = QByteArray(name) + ": ";
    if (!line.startsWith(prefix) || !isLowerHex(line.mid(prefix.size())))
        return false;
    // bytes is assigned only after the whole value passed isLowerHex, so a refused line leaves the
    // caller's buffer as it was.
    bytes = QByteArray::fromHex(line.mid(prefix.size()));
    return true;
}

// "name: digits", no sign, no leading zero, at most 12 digits (the year 33658).
bool timeField(const QByteArray &line, const char *name, qint64 &value)
{
    const QByteArray prefix = QByteArray(name) + ": ";
    const QByteArray digits = line.mid(prefix.size());
    // digits is cut before the prefix test but is used only once the test passes. "made: 0" is
    // accepted, while "made: 012", "made: +12" and "made: " are refused.
    if (!line.startsWith(prefix) || digits.isEmpty() || digits.size() > 12 || (digits.size() > 1 && digits[0] == '0'))
        return false;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    // With at most 12 digits the value is at most 999999999999, so toLongLong cannot overflow
    // here.
    value = digits.toLongLong();
    return true;
}

QString utc(qint64 seconds)
{
    // Rendered in UTC so the message does not depend on the local zone; 0, for example, becomes
    // "1970-01-01 00:00:00 UTC".
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

} // namespace

QByteArray ChannelStatement::signedPart(const QByteArray &answer, qint64 made, qint64 expires)
{
    // Must give exactly the bytes parse keeps as m_signedPart: lower-case hex from toHex, numbers
    // with no leading zero, and every line ending in a newline. A statement built here therefore
    // parses back to the same signed part.
    return kFirstLine + "\nanswer: " + answer.toHex() + "\nmade: " + QByteArray::number(made) +
           "\nexpires: " + QByteArray::number(expires) + '\n';
}

QByteArray ChannelStatement::compose(const QByteArray &signedPart, const QList<QByteArray> &signatures)
{
    QByteArray statement = signedPart;
    // An empty list yields only the signed part, which parse refuses because it needs at least one
    // signature line.
    for (const QByteArray &signature : signatures)
        statement += "signature: " + signature.toHex() + '\n';
    return statement;
}

bool ChannelStatement::parse(const QByteArray &statement)
{
    if (statement.size() > kMaxSize || !statement.endsWith('\n'))
        return false;
    // Only the final newline is dropped before splitting. A statement ending in two newlines
    // therefore leaves an empty last line, which fails as a signature.
    const QList<QByteArray> lines = statement.left(statement.size() - 1).split('\n');
    // Five lines at least means one signature or more; with kMaxSignatures at 2 the cap is six
    // lines. expires equal to made is accepted, and expires before made is refused.
    if (lines.size() < 5 || lines.size() > 4 + kMaxSignatures || lines.at(0) != kFirstLine ||
        !hexField(lines.at(1), "answer", m_answer) || !timeField(lines.at(2), "made", m_made) ||
        !timeField(lines.at(3), "expires", m_expires) || m_expires < m_made)
        return false;
    // Cleared only after the header lines passed, but a statement refused below still leaves the
    // new answer and times in the fields.
    m_signatures.clear();
    int signedSize = 0;
    // The signed part is the first four lines with their newlines, cut from the received bytes
    // rather than rebuilt. Lines of 23, 8, 13 and 16 bytes give 24+9+14+17 = 64.
    for (int i = 0; i < 4; ++i)
        signedSize += lines.at(i).size() + 1;
    for (int i = 4; i < lines.size(); ++i) {
        QByteArray signature;
        // hexField accepts an empty value, but an empty signature is refused here.
        if (!hexField(lines.at(i), "signature", signature) || signature.isEmpty())
            return false;
        m_signatures << signature;
    }
    m_signedPart = statement.left(signedSize);
    return true;
}

ChannelStatement::Verdict ChannelStatement::check(const QByteArray &statement, const QByteArray &answer, qint64 now,
                                                  qint64 newestSeen)
{
    if (!parse(statement))
        return Malformed;
    // Set once per signature tried; the loop stops at the first one that verifies, so a second
    // signature line is tried only when the first fails.
    bool valid = false;
    // The version query runs before the engine's initialisation registers the algorithms.
    try {
        // A registration failure yields BadSignature rather than Malformed, because the form has
        // already been accepted.
        registerCrypto();
    } catch (const crypt_exception &e) {
        qDebug() << "Channel statement check failed, caught exception" << e.what();
        return BadSignature;
    }
    for (const QByteArray &signature : qAsConst(m_signatures)) {
        try {
            valid = verifyWithBuildKey(
                reinterpret_cast<const unsigned char *>(m_signedPart.constData()), (unsigned long)m_signedPart.size(),
                reinterpret_cast<const unsigned char *>(signature.constData()), (unsigned long)signature.size());
        } catch (const crypt_exception &e) {
            // A signature made with a key of another size fails here; the other line may still verify.
            qDebug() << "Channel statement signature not usable:" << e.what();
        }
        if (valid)
            break;
    }
    if (!valid)
        return BadSignature;
    // Compared only after a signature verified, so the bytes compared are ones the publisher
    // signed.
    if (m_answer != answer)
        return OtherAnswer;
    // Expiry tolerates kClockSkewSeconds (300). With expires 1000, a now of 1300 is still accepted
    // and 1301 is Expired.
    if (now > m_expires && now - m_expires > kClockSkewSeconds)
        return Expired;
    // Equal made times pass, so the same statement seen again is not Replayed. A newestSeen of 0
    // never refuses, since made cannot be negative.
    if (m_made < newestSeen)
        return Replayed;
    return Valid;
}

QString ChannelStatement::describe(Verdict verdict, qint64 newestSeen) const
{
    switch (verdict) {
    case Valid: break;
    case Malformed: return QObject::tr("The version server's channel statement is malformed.");
    case BadSignature:
        return QObject::tr("The version server's channel statement is not signed with the publisher's key.");
    case OtherAnswer: return QObject::tr("The version server's answer is not the one its channel statement signs.");
    case Expired:
        return QObject::tr("The version server's channel statement expired on %1; its answer may be a replay.")
            .arg(utc(m_expires));
    case Replayed:
        return QObject::tr("The version server's channel statement was made on %1, before the one already seen "
                           "from %2; refusing an older answer.")
            .arg(utc(m_made), utc(newestSeen));
    }
    // Valid breaks out of the switch and gets the empty string.
    return QString();
}
