// Declares ChannelStatement: the publisher's signed word on which version answer is current, and until when.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The statement is five text lines; the first four are signed with the publisher's key:
//   mv3 channel statement 1
//   answer: <the version answer's exact bytes in lower-case hex>
//   made: <seconds since 1970, UTC>
//   expires: <seconds since 1970, UTC>
//   signature: <signature over the four lines above, newlines included, in lower-case hex>
// and, while the publisher key is being changed, a second signature line made with the other key;
// one signature that verifies with the compiled-in key suffices.
// Anything else (other spacing, upper case, signs, extra lines) is refused.
class ChannelStatement
{
public:
    enum Verdict { Valid, Malformed, BadSignature, OtherAnswer, Expired, Replayed };

    // A statement holds the answer in hex beside a signature: twice the answer's cap and a little.
    static const qint64 kMaxAnswerSize = 64 * 1024;
    static const qint64 kMaxSize = 2 * kMaxAnswerSize + 4096;
    // Clocks of publisher and player may differ this much.
    static const qint64 kClockSkewSeconds = 5 * 60;
    static const int kMaxSignatures = 2;

    // The signed part for the given answer and times.
    static QByteArray signedPart(const QByteArray &answer, qint64 made, qint64 expires);
    // The whole statement: the signed part followed by one line per signature.
    static QByteArray compose(const QByteArray &signedPart, const QList<QByteArray> &signatures);
    // Splits a statement; false when it is not exactly in the form above.
    bool parse(const QByteArray &statement);

    // Everything the updater requires, in this order: form, signature with the compiled-in key,
    // the answer received, expiry (with the skew), and not older than newestSeen (0: none seen).
    Verdict check(const QByteArray &statement, const QByteArray &answer, qint64 now, qint64 newestSeen);
    // The message for a verdict other than Valid, with this statement's times.
    QString describe(Verdict verdict, qint64 newestSeen) const;

    QByteArray m_answer;
    qint64 m_made = 0;
    qint64 m_expires = 0;
    QByteArray m_signedPart;
    QList<QByteArray> m_signatures;
};
