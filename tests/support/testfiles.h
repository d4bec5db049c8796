// Declares small file helpers shared by the application tests.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// Deterministic, non-repeating-looking bytes; different seeds give different contents.
QByteArray testPattern(int size, int seed = 0);
// Pseudo-random bytes broken by numbered lines of text, as game data is: compresses a little,
// repeats nowhere. Different seeds give different contents.
QByteArray mixedContent(int size, int seed);
// The whole file, or "<missing>" when it cannot be opened (never equal to real content here).
QByteArray readTestFile(const QString &path);
bool writeTestFile(const QString &path, const QByteArray &bytes);
// Everything below root, links not followed, by relative path: kind, content digest or link
// target, and permissions. Two equal snapshots mean the tree is byte for byte the same.
QMap<QString, QString> treeSnapshot(const QString &root);
// An ensemble patch without transformations turning oldBytes into newBytes; empty on failure.
QByteArray ensemblePatch(const QByteArray &oldBytes, const QByteArray &newBytes);
// The compressed file container holding bytes; empty on failure.
QByteArray packedContainer(const QByteArray &bytes);
