// SPDX-FileCopyrightText: The Morvane mbox authors
// SPDX-License-Identifier: LGPL-2.1-or-later

#include "commands.h"

#include "check.h"
#include "envelope.h"
#include "exitcode.h"
#include "help.h"
#include "input.h"
#include "listing.h"
#include "output.h"

#include <parvex/message.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

using Morvane::MBox;
using Morvane::MBoxEntry;

namespace MboxTool {

// Carries out the tool's commands on an mbox file and keeps them, with their help texts, in one
// table. findCommand() picks an entry by name, and the entry's handler gets the options and
// arguments. Handlers here that work on messages open the mailbox through openMailbox(), which
// applies the options before it loads the file; entriesFor() then turns message numbers into
// entries. The helpers report an error themselves and return its exit code, with zero for success,
// so a caller only passes a non-zero code on. Output is gathered by writeOut(), and finish() turns
// a failed flush into an error.
int lockFailure(const MBox &mbox, const QString &fileName)
{
    Q_UNUSED(fileName);
    return libraryFailure(mbox);
}

// Words the failure of a load that a purge journal stopped. It reports and returns a non-zero code
// for the states it knows; Success means that nothing was printed, not that the mailbox is usable,
// and openMailbox() then falls back to the library's own message.
int pendingPurge(const MBox &mbox, const QString &fileName)
{
    const QString journal = mbox.purgeJournalPath();
    switch (mbox.purgeRecovery()) {
    case MBox::InterruptedPurgePending:
        return failWith(
            exitCodeFor(mbox.error()), fileName,
            QStringLiteral("a purge was interrupted and is not finished (journal %1); run "
                           "'mboxtool repair %2' to finish it")
                .arg(journal, fileName));
    case MBox::ForeignPurgeJournal:
        return failWith(
            exitCodeFor(mbox.error()), fileName,
            QStringLiteral("the purge journal %1 does not fit the file, which changed "
                           "since the purge was interrupted; both are left alone: check "
                           "the file, then remove the journal")
                .arg(journal));
    case MBox::PurgeInProgress:
        return failWith(
            exitCodeFor(mbox.error()), fileName,
            QStringLiteral("another process is purging the mailbox (journal %1)").arg(journal));
    // Here the library's sentence is passed on unchanged, while the cases above add the journal's
    // path and, where the user can act, what to do next.
    case MBox::DamagedPurgeJournal:
        return failWith(exitCodeFor(mbox.error()), fileName, mbox.errorString());
    default:
        return Success;
    }
}

// Gives the count with its noun for use inside a sentence: "1 message", but "0 messages" and "12
// messages".
static QString messageCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(count);
}

// The exit status for a message file that append could not take: one that
// cannot be opened is missing input, one that failed while it was read an
// I/O error, one that is empty or too large bad data.
static int messageFileExitCode(const QString &source, int readError)
{
    // Standard input has no path to test, so "-" can only end in the last line. For a path, the
    // file is looked at again as well as the error code: a directory or a missing file gives
    // EX_NOINPUT whatever readError holds.
    if (source != QLatin1String("-") &&
        (!nonRegularKind(source).isEmpty() || !QFileInfo(source).isFile() || readError == ENOENT ||
         readError == EACCES || readError == EPERM))
        return EX_NOINPUT;
    // A zero readError means that the system reported no failure and the content itself was
    // refused. So EIO on a regular file gives EX_IOERR, and an empty file EX_DATAERR.
    return readError != 0 ? EX_IOERR : EX_DATAERR;
}

// Binds `mbox` to `fileName` with the chosen lock. Only `append` may name a
// file that does not exist yet: load() creates it, which every other command
// must not do. Returns Success or the exit code after reporting the error.
int openMailbox(MBox &mbox, const Options &options, const QString &fileName, Access access)
{
    // Looked at before any locking program runs beside it (a lock file next
    // to a device must not even be made); load() refuses one swapped in
    // since, without blocking, and finds every other reason itself.
    if (const QString kind = nonRegularKind(fileName); !kind.isEmpty())
        return failWith(exitCodeFor(MBox::NotRegularFileError, access == Access::Create), fileName,
                        QStringLiteral("is %1, not a mailbox").arg(kind));
    // Asked before load(), which may create the file for append. The answer decides below whether
    // a command that wants to write has to open a missing mailbox read-only.
    const bool existed = QFileInfo::exists(fileName);
    // The lock type and lock file are set before load(), since load() already takes the lock to
    // index the file. A lock type that is not accepted ends the command before the mailbox is
    // opened.
    if (!mbox.setLockType(options.lockType))
        return libraryFailure(mbox);
    if (!options.lockFile.isEmpty())
        mbox.setLockFile(options.lockFile);
    // Read-only, load() creates nothing: a missing mailbox is reported as
    // missing, and only append makes one.
    mbox.setReadOnly(access == Access::ReadOnly || (!existed && access != Access::Create));
    // These settings also have to come before load(). The Content-Length and separator rules
    // decide where one message ends and the next begins, so changing them afterwards would leave
    // an index, and message numbers, made under other rules.
    mbox.setSyncEnabled(options.sync);
    // Progress is labelled with the last part of the path only, not with the path as the user
    // typed it.
    mbox.setProgressHandler(progressHandler(options.progress, QFileInfo(fileName).fileName()));
    mbox.setHonorContentLength(options.contentLength);
    mbox.setQuoting(options.quoting);
    mbox.setSeparatorRule(options.separatorRule);

    // A command that writes keeps the lock from the index to its write, so
    // that the index it writes from is the file's.
    MBox::LoadOptions loadOptions =
        access == Access::ReadOnly ? MBox::LoadOptions() : MBox::LoadOptions(MBox::KeepLock);
    // AppendOnly loads without an index, so entries() cannot be relied on for the messages already
    // in the file. runAppend() tests the same option before it prints numbers.
    if (options.noIndex)
        loadOptions |= MBox::AppendOnly;
    if (options.indexCache)
        loadOptions |= MBox::UseIndexCache;
    bool loaded = mbox.load(fileName, loadOptions);
    // A journal that is never carried out on the file never keeps a
    // delivery out: the messages go behind the end, without numbers.
    if (!loaded && access == Access::Create && mbox.error() == MBox::JournalRefusedError &&
        !options.noIndex) {
        warn(fileName, mbox.errorString() + QStringLiteral("; appending all the same"));
        // The second attempt differs from the first only in AppendOnly. That is why noIndex is
        // excluded above: its first load had the flag already, and the same call would just be
        // made again.
        loaded = mbox.load(fileName, loadOptions | MBox::AppendOnly);
    }
    if (!loaded) {
        // pendingPurge() comes first because it can name the journal and the repair command. It
        // returns zero for states it has no words for, and only then is the library's message
        // printed, so the user sees one report and not two.
        if (const int rc = pendingPurge(mbox, fileName))
            return rc;
        return libraryFailure(mbox, access == Access::Create);
    }
    // The library falls back to reading when the file cannot be written.
    if (access != Access::ReadOnly && mbox.isReadOnly())
        return failWith(exitCodeFor(MBox::ReadOnlyError, access == Access::Create), fileName,
                        QStringLiteral("not writable"));
    // After Success with write access the lock is still held, because of KeepLock, and the
    // caller's save(), purge() or unlock() has to deal with it. After a read-only open it is not
    // kept, so a handler that needs a stable file for several reads locks again, as runList()
    // does.
    return Success;
}

// Turns the 1-based message numbers into entries. Returns Success or the
// exit code after reporting the first bad number.
static int entriesFor(const MBox &mbox, const QString &fileName, const QStringList &numbers,
                      QList<MBoxEntry> *result)
{
    // One copy of the list serves all the numbers, so they refer to the same index. Nothing is
    // changed in the mailbox here; runDelete() relies on that to have every number accepted before
    // it purges.
    const QList<MBoxEntry> entries = mbox.entries();
    // Stops at the first bad number. The result may by then hold the entries for earlier numbers,
    // so it is of use only after Success. Order and repeated numbers are kept; runDelete() removes
    // the repeats itself.
    for (const QString &text : numbers) {
        bool ok = false;
        // The whole text must be a number that fits: "2x", an empty argument or one with too many
        // digits clears ok and is a usage error. "0" and "-1" do parse and are refused by the
        // range test below as messages that do not exist.
        const qlonglong number = text.toLongLong(&ok);
        if (!ok)
            return usageError(QStringLiteral("not a message number: %1").arg(text));
        if (number < 1 || number > entries.size()) {
            return failWith(EX_NOINPUT, fileName,
                            QStringLiteral("no message %1 (the mailbox has %2)")
                                .arg(text, messageCount(entries.size())));
        }
        // Numbers start at 1 and the list at 0: in a mailbox of three messages, "3" gives
        // entries.at(2), the last one. The range test above keeps the index within the list.
        result->append(entries.at(number - 1));
    }
    return Success;
}

namespace {

// The usual last step of a handler. Output may still be buffered until here, so a full disk or a
// closed pipe can show up only now; returning Success without the flush would hide that the reader
// got less than was written.
int finish()
{
    return flushOut() ? Success
                      : failWith(EX_IOERR, QStringLiteral("cannot write to standard output"));
}

// Prints one line per message. The index comes from openMailbox(), whose lock is gone by the time
// it returns; a second lock then covers the reading of the header blocks, which go one by one to a
// ParallelListing that hands back finished output.
int runList(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    MBox mbox;
    if (const int rc = openMailbox(mbox, options, fileName, Access::ReadOnly))
        return rc;
    const QList<MBoxEntry> entries = mbox.entries();
    // One lock for the whole listing, so that the file is opened once and no
    // other program changes it between two messages.
    if (!mbox.lock())
        return lockFailure(mbox, fileName);
    ParallelListing listing(options.json ? ParallelListing::Json : ParallelListing::Plain);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        QByteArray headers = mbox.readMessageHeaders(entries.at(i));
        // An empty result alone is not a failure, so the error state is asked too. The command
        // stops at the first block it cannot read instead of leaving that message out, which would
        // make the list look complete.
        if (headers.isEmpty() && mbox.error() != MBox::NoError)
            return libraryFailure(mbox);
        // Only a note: the message still goes to the listing and keeps its line and number. The
        // shift turns bytes into MiB, so a limit of 16777216 bytes is printed as 16. The size has
        // to be read here, before the bytes are moved into add().
        if (headers.size() > listHeaderLimit) {
            warn(fileName, QStringLiteral("message %1: header block of %2 bytes is larger than "
                                          "%3 MiB; date, sender and subject not looked for")
                               .arg(i + 1)
                               .arg(headers.size())
                               .arg(listHeaderLimit >> 20));
        }
        // The number is i + 1, the one that show, headers and delete accept. add() may return
        // nothing for this message, and what it returns may belong to earlier ones, so an empty
        // result means only that there is no output to write yet.
        const QByteArray ready = listing.add(i + 1, entries.at(i), std::move(headers));
        if (!ready.isEmpty())
            writeOut(ready);
    }
    // Writes what the listing still holds back after the last add(). Without this call the final
    // lines of a listing could be missing.
    writeOut(listing.finish());
    if (!mbox.unlock())
        return libraryFailure(mbox);
    return finish();
}

// Needs only the index, so unlike runList() it takes no second lock: the number is that of the
// messages found when the file was loaded.
int runCount(const Options &options, const QStringList &arguments)
{
    MBox mbox;
    if (const int rc = openMailbox(mbox, options, arguments.at(0), Access::ReadOnly))
        return rc;
    writeOut(QByteArray::number(mbox.entries().size()) + '\n');
    return finish();
}

// Binds `mbox` to arguments[0] for reading and finds the message numbered
// arguments[1]. Returns Success or the exit code after reporting the error.
int openMessage(MBox &mbox, const Options &options, const QStringList &arguments, MBoxEntry *entry)
{
    QList<MBoxEntry> entries;
    if (const int rc = openMailbox(mbox, options, arguments.at(0), Access::ReadOnly))
        return rc;
    // Exactly one number is expected behind the file name, as the table sets both argument limits
    // to 2 for show and headers. After Success the list therefore has one entry, and first() below
    // needs it not to be empty.
    if (const int rc = entriesFor(mbox, arguments.at(0), arguments.mid(1), &entries))
        return rc;
    *entry = entries.first();
    return Success;
}

// Finds the message through openMessage(), reads it whole into memory and writes it out. The bytes
// are read after the index was built, by a separate call, so this read can fail even though the
// open succeeded.
int runShow(const Options &options, const QStringList &arguments)
{
    MBox mbox;
    MBoxEntry entry;
    if (const int rc = openMessage(mbox, options, arguments, &entry))
        return rc;
    const QByteArray message = mbox.readRawMessage(entry);
    // A stored message can be empty; only a non-empty one must give bytes.
    if (message.isEmpty() && entry.isValid())
        return libraryFailure(mbox);
    writeOut(message);
    return finish();
}

int runHeaders(const Options &options, const QStringList &arguments)
{
    MBox mbox;
    MBoxEntry entry;
    if (const int rc = openMessage(mbox, options, arguments, &entry))
        return rc;
    const QByteArray headers = mbox.readMessageHeaders(entry);
    // Stricter than runShow() and runList(): an empty result counts as a failure here without a
    // look at the entry or the error state.
    if (headers.isEmpty())
        return libraryFailure(mbox);
    writeOut(headers);
    return finish();
}

// Works in three passes: open and check every source, load the mailbox and hand it the messages
// one by one, then save them together. Returning from either of the first two passes never reaches
// save(). The numbers are printed only after the save, as nothing has a place in the file before
// it.
int runAppend(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    // What follows the file name are the sources. With none given, the list becomes the single
    // source "-", so the loops below need no special case for standard input.
    QStringList sources = arguments.mid(1);
    if (sources.isEmpty())
        sources.append(QStringLiteral("-"));

    // Every message is opened, measured when it has a size, and looked at
    // before the mailbox is touched, so that a missing, empty or too large
    // one leaves the mailbox as it was (and a new one uncreated); a mailbox
    // that cannot be one is reported first. The messages are then read a
    // piece at a time into the library's pending messages, which save()
    // writes all together or not at all.
    if (const QString kind = nonRegularKind(fileName); !kind.isEmpty())
        return failWith(EX_CANTCREAT, fileName, QStringLiteral("is %1, not a mailbox").arg(kind));
    // Created at full size so that openMessageFile() can fill each element in place, and index i
    // stays the same in sources and messages. An element owns its open file, which remains open
    // from this pass until the message is read further down.
    std::vector<MessageSource> messages(size_t(sources.size()));
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const QString &source = sources.at(i);
        const QString name =
            source == QLatin1String("-") ? QStringLiteral("standard input") : source;
        // Filled beside the problem text, since the text is for the user and the exit status
        // depends on the error code. It stays zero when the source was refused without a system
        // error.
        int openError = 0;
        if (const QString problem =
                openMessageFile(source, options.maxSize, &messages[size_t(i)], &openError);
            !problem.isEmpty())
            return failWith(messageFileExitCode(source, openError), name, problem);
    }

    MBox mbox;
    if (const int rc = openMailbox(mbox, options, fileName, Access::Create))
        return rc;
    // The lock stays held from the index to the write, also while a pipe
    // is read, so that the numbers printed are the messages' numbers.
    QList<MBoxEntry> added;
    for (qsizetype i = 0; i < sources.size(); ++i) {
        MessageSource &message = messages[size_t(i)];
        const QString name =
            sources.at(i) == QLatin1String("-") ? QStringLiteral("standard input") : sources.at(i);
        // The envelope line was taken off the input but still counts against the limit. With a
        // maxSize of 1000 and an envelope of 40 bytes, 960 bytes are left for the message itself.
        const MBoxEntry entry =
            mbox.appendMessage(message.file.get(), message.envelope.sender, message.envelope.date,
                               options.maxSize - message.envelopeSize);
        // Gives up the source as soon as it has been read, so that the open files become fewer as
        // the loop goes on instead of all staying open until the save.
        message.file.reset();
        if (!entry.isValid()) {
            // The size check made when the sources were opened cannot cover a pipe, whose length
            // is unknown until it has been read. The limit is therefore also enforced while
            // reading, and breaking it gives the same status and text as for a file.
            if (mbox.error() == MBox::TooLargeError)
                return failWith(EX_DATAERR, name, tooLarge(options.maxSize));
            // An empty message is the caller's data; a failed read, the disk.
            return failWith(mbox.error() == MBox::UsageError ? EX_DATAERR
                                                             : exitCodeFor(mbox.error()),
                            name, mbox.errorString());
        }
        added.append(entry);
    }
    // A false result does not say whether the messages were written. Pending messages that are
    // still there mean they were not, which is a plain failure; with none pending only the
    // clean-up after the write went wrong, and the command continues with a warning.
    if (!mbox.save()) {
        if (mbox.hasPendingMessages())
            return libraryFailure(mbox, true);
        // The messages are in the file: a delivery reported failed would be
        // tried again and stored twice.
        warn(fileName, mbox.locked()
                           ? QStringLiteral("the messages were appended, but the lock on the "
                                            "mailbox could not be released")
                           : QStringLiteral("the messages were appended, but closing the mailbox "
                                            "reported an error"));
    }
    // Without the index nothing says how many messages were there before
    // (also after the fall back past a journal that does not fit).
    if (options.noIndex || mbox.purgeRecovery() == MBox::ForeignPurgeJournal ||
        mbox.purgeRecovery() == MBox::DamagedPurgeJournal)
        return finish();
    // The new messages are the last ones; save() may have moved their entries.
    const qsizetype first = mbox.entries().size() - added.size();
    // The new messages are counted back from the end. If three were added and the mailbox now
    // holds 13, first is 10 and the lines are 11, 12 and 13, in the order of the sources.
    for (qsizetype i = 0; i < added.size(); ++i)
        writeOut(QByteArray::number(first + i + 1) + '\n');
    return finish();
}

// Only the index is made under the lock: the read-only open does not keep it, and none is taken
// again for the copy. The true passed on failure is the one runAppend() uses too, for an error in
// writing an output file.
int runCopy(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    const QString &destination = arguments.at(1);
    MBox mbox;
    if (const int rc = openMailbox(mbox, options, fileName, Access::ReadOnly))
        return rc;
    // save() refuses an existing destination, of any kind, and says so.
    if (!mbox.save(destination))
        return libraryFailure(mbox, true);
    return finish();
}

// Resolves the numbers to entries, drops repeats and has the library compact the file. The lock is
// kept from the index through the purge; were it released in between, another program could change
// the file and the entries would point at other bytes.
int runDelete(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    MBox mbox;
    QList<MBoxEntry> entries;
    if (const int rc = openMailbox(mbox, options, fileName, Access::ReadWrite))
        return rc;
    if (const int rc = entriesFor(mbox, fileName, arguments.mid(1), &entries))
        return rc;
    // A number given twice counts once. Entries are equal when their
    // offsets are: a set of those keeps many numbers linear.
    QList<MBoxEntry> distinct;
    QSet<quint64> seen;
    distinct.reserve(entries.size());
    seen.reserve(entries.size());
    for (const MBoxEntry &entry : std::as_const(entries)) {
        // QSet::insert() does not tell whether the value was new, so the size before and after is
        // compared. For the arguments 3 5 3 the third insert leaves the size at 2, and message 3
        // is listed once.
        const qsizetype before = seen.size();
        seen.insert(entry.messageOffset());
        if (seen.size() != before)
            distinct.append(entry);
    }
    // Holds a pair of entries for each message the purge moved. Only the number of pairs is used
    // here, for the line printed at the end.
    QList<std::pair<MBoxEntry, MBoxEntry>> moved;
    if (!mbox.purge(distinct, &moved)) {
        // The order of the tests below matters. A journal that was there before also makes
        // interruptedPurgeJournal() return a path, so the pending and refused errors must be
        // handled first, or the user would be told that this delete stopped halfway when it never
        // began.
        const int code = exitCodeFor(mbox.error());
        // A journal stood in the way: the library's sentence names it and
        // who can deal with it.
        if (mbox.error() == MBox::RecoveryPendingError || mbox.error() == MBox::JournalRefusedError)
            return libraryFailure(mbox);
        // Stopped in the middle, the purge left its journal for a repair.
        if (const QString journal = MBox::interruptedPurgeJournal(fileName); !journal.isEmpty())
            return failWith(
                code, fileName,
                QStringLiteral("cannot delete the messages: the delete stopped before it "
                               "was finished (journal %1); run 'mboxtool repair %2' to "
                               "finish it")
                    .arg(journal, fileName));
        // Every purge ends by releasing the lock, also after its work is
        // done: then deleting the same numbers again would hit other mail.
        if (mbox.locked())
            return failWith(code, fileName,
                            QStringLiteral("cannot release the lock on the mailbox; the "
                                           "messages may have been deleted: list them "
                                           "before deleting again"));
        // Reached when no journal is left and the lock is gone, so neither warning above applies
        // and the library's own message is enough.
        return libraryFailure(mbox);
    }
    // Repeats do not count, as the number comes from the reduced list. Deleting the second of five
    // messages moves the three behind it and prints "deleted 1, moved 3".
    writeOut(
        QStringLiteral("deleted %1, moved %2\n").arg(distinct.size()).arg(moved.size()).toUtf8());
    return finish();
}

// Opens no mailbox and takes no lock: a static function of the library decides whether the lock
// file is stale and removes it. The same report string carries the reason for a refusal or the
// account of what was done, so the result only decides where it is printed.
int runUnlock(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    QString report;
    if (!MBox::removeStaleLockFile(fileName, options.lockFile, options.staleAge, &report))
        return fail(fileName, report);
    writeOut(report.toUtf8() + '\n');
    return finish();
}

// The intent file the library keeps beside a mailbox for its saves; see
// MBox::save(). What it holds is the library's business: repair only looks
// whether loading changed it.
static QString appendIntentBeside(const QString &fileName)
{
    // Puts a dot in front of the file's name and a suffix behind it, in the same directory:
    // /var/mail/inbox gives /var/mail/.inbox.append-intent. The name must match the one the
    // library uses, or runRepair() would not notice that an intent was cleared.
    const QFileInfo info(fileName);
    return info.absoluteDir().filePath(QLatin1Char('.') + info.fileName() +
                                       QStringLiteral(".append-intent"));
}

// The bytes of a small regular file, empty for anything else: a FIFO or a
// device planted at that name must not block or feed the tool.
static QByteArray readSmallFile(const QString &path)
{
    // O_NONBLOCK lets the open of a FIFO return at once although nobody writes to it, and
    // O_NOFOLLOW makes it fail when the last part of the path is a symbolic link. What was opened
    // is then checked on the descriptor, so the file tested is the one that is read.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing file gives the same empty result as one that is refused. runRepair() depends on
    // this: an intent that has been removed reads as empty and so differs from the bytes it held
    // before.
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat st = {};
    // The size is limited to 1 MiB, that size included, before any memory is set aside, so a huge
    // file at this path cannot make the tool allocate a buffer to match.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
        bytes.resize(qsizetype(st.st_size));
        // A single read is made. The array is cut to the bytes that arrived, and to nothing on an
        // error, where pread() returns -1, so no bytes that were never read get into the
        // comparison.
        const ssize_t got = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
        bytes.resize(got > 0 ? qsizetype(got) : 0);
    }
    ::close(fd);
    return bytes;
}

// The repair itself happens inside openMailbox(), as a load with write access finishes what was
// interrupted. This function records the state before it and works out from purgeRecovery(), the
// file size and the intent file what the load did, then prints one verdict for it.
int runRepair(const Options &options, const QStringList &arguments)
{
    const QString &fileName = arguments.at(0);
    // A load that may write settles a save that was interrupted, silently:
    // what it did shows in the file's size (the torn bytes cut off or
    // compacted out) or in the intent it cleared (the data was complete).
    const qint64 sizeBefore = QFileInfo(fileName).size();
    const QString intentPath = appendIntentBeside(fileName);
    // Has to be read before the open below, which may clear the intent. Afterwards nothing would
    // show that an append had been waiting to be settled.
    const QByteArray intentBefore = readSmallFile(intentPath);
    MBox mbox;
    // A failed open still leaves the recovery state in mbox, which is why it can be asked here.
    // The states not listed print no verdict, for instance when the file could not be opened for a
    // reason that has nothing to do with a journal.
    if (const int rc = openMailbox(mbox, options, fileName, Access::ReadWrite)) {
        // The reason went to standard error; the verdict goes out as for
        // the other outcomes.
        switch (mbox.purgeRecovery()) {
        case MBox::DamagedPurgeJournal:
            writeOut(QStringLiteral("refused (damaged journal %1): the mailbox was not written\n")
                         .arg(mbox.purgeJournalPath())
                         .toUtf8());
            break;
        case MBox::ForeignPurgeJournal:
            writeOut(QStringLiteral("refused (journal %1 is of another file): the mailbox was "
                                    "not written\n")
                         .arg(mbox.purgeJournalPath())
                         .toUtf8());
            break;
        case MBox::InterruptedPurgePending:
        case MBox::PurgeInProgress:
            writeOut(QStringLiteral("refused (journal %1 cannot be finished now)\n")
                         .arg(mbox.purgeJournalPath())
                         .toUtf8());
            break;
        default:
            break;
        }
        (void)flushOut();
        // The code of the failed open is returned even when the flush just before it fails: that
        // first error is the one the caller has to learn of.
        return rc;
    }
    // What load() found, before unlock() clears it.
    const MBox::Error found = mbox.error();
    // Copied together with the error code, as the verdicts for a refused journal below are made
    // from both after the lock has been released.
    const QString foundText = mbox.errorString();
    // The lock kept by the write access is given up before the verdict is printed. The result is
    // only remembered, so that a failed release does not keep the user from learning what the
    // repair did.
    const bool released = mbox.unlock();
    int rc = Success;
    // Prints the verdict on an interrupted append and returns whether there was one. It works by
    // comparison alone and is called only where no purge state applies, since finishing a purge
    // can change the file's size as well and would be taken for an append.
    const auto appendSettled = [&]() {
        const qint64 sizeAfter = QFileInfo(fileName).size();
        // A file that became shorter had unfinished bytes removed. Going from 1000 to 960 bytes is
        // reported as "removed the 40 bytes", while a difference of 1 takes the singular form.
        if (sizeAfter < sizeBefore) {
            writeOut(QStringLiteral("settled an interrupted append: removed the %1 it had left "
                                    "unfinished, %2 now\n")
                         .arg(sizeBefore - sizeAfter == 1
                                  ? QStringLiteral("1 byte")
                                  : QStringLiteral("%1 bytes").arg(sizeBefore - sizeAfter),
                              messageCount(mbox.entries().size()))
                         .toUtf8());
            return true;
        }
        // The file did not shrink, so the data was complete and only the intent was settled. The
        // first test leaves out the common case of no intent at all: with nothing there before,
        // this branch does not claim a settled append.
        if (!intentBefore.isEmpty() && readSmallFile(intentPath) != intentBefore) {
            writeOut(QStringLiteral("settled an interrupted append: its messages were all "
                                    "written and are kept, %1 now\n")
                         .arg(messageCount(mbox.entries().size()))
                         .toUtf8());
            return true;
        }
        return false;
    };
    switch (mbox.purgeRecovery()) {
    case MBox::InterruptedPurgeFinished:
        writeOut(QStringLiteral("finished the interrupted purge (journal %1 removed), %2 now\n")
                     .arg(mbox.purgeJournalPath(), messageCount(mbox.entries().size()))
                     .toUtf8());
        break;
    case MBox::IncompletePurgeJournalRemoved:
        writeOut(QStringLiteral("rolled back: the purge had not changed the mailbox (journal %1 "
                                "removed), %2\n")
                     .arg(mbox.purgeJournalPath(), messageCount(mbox.entries().size()))
                     .toUtf8());
        break;
    // In both states load() succeeded, so the command came past the early return above, but the
    // journal is still in place. The exit status therefore has to be set here from the error noted
    // before the unlock.
    case MBox::UntrustedPurgeJournalRefused:
    case MBox::PurgePendingForAnotherUser:
        writeOut(QStringLiteral("refused: %1\n").arg(foundText).toUtf8());
        rc = exitCodeFor(found);
        break;
    // Unlike the refusals around it this leaves rc at Success: the journal has no bearing on this
    // mailbox, and there is nothing the user has to do.
    case MBox::UntrustedPurgeJournalIgnored:
        writeOut(QStringLiteral("nothing to repair: %1 is not a journal of this mailbox's users "
                                "and was ignored (left alone)\n")
                     .arg(mbox.purgeJournalPath())
                     .toUtf8());
        break;
    case MBox::ForeignPurgeJournal:
        // It names another inode: load() went on for reads and appends, but
        // delete stays refused while it is there.
        writeOut(QStringLiteral("refused (journal %1 names another file, not this one): it is "
                                "never carried out here and deletes of %2 wait until it is "
                                "gone; if it belongs to another mailbox whose delete was "
                                "interrupted, move it back beside that mailbox and run repair "
                                "there, else remove it\n")
                     .arg(mbox.purgeJournalPath(), fileName)
                     .toUtf8());
        // The load went through, so it may have left no error at all. JournalRefusedError then
        // stands in, to give the refusal an exit code of its own instead of one derived from
        // NoError.
        rc = exitCodeFor(found != MBox::NoError ? found : MBox::JournalRefusedError);
        break;
    default:
        // The append is looked at only after the purge states have been ruled out, and "nothing to
        // repair" is printed only when that finds nothing either, so one run gives one verdict.
        if (!appendSettled())
            writeOut(QStringLiteral("nothing to repair: no purge was interrupted\n").toUtf8());
        break;
    }
    // Comes after the verdict and before rc is considered: a lock that could not be released is
    // reported, and its exit code returned, even when the repair itself was refused.
    if (!released)
        return libraryFailure(mbox);
    // A refusal keeps its own exit code. The flush is still made, so that the verdict gets out,
    // but its result is dropped, whereas finish() below would replace the code if writing failed.
    if (rc != Success) {
        (void)flushOut();
        return rc;
    }
    return finish();
}

} // namespace

// Returns the table of commands, built on the first call and kept until the program ends, so
// references and pointers into it stay valid.
const QList<Command> &commands()
{
    // An entry holds the name, the arguments as shown in the usage, a summary, the long help, the
    // smallest and largest number of arguments and the handler; -1 stands for no upper limit. The
    // handlers index their arguments without testing the count, so the smallest number must cover
    // what they access: runCopy() reads at(1) and needs 2. The help texts state exit codes,
    // formats and locking, and have to be changed together with the handlers.
    static const QList<Command> list = {
        {QStringLiteral("list"), QStringLiteral("FILE"),
         QStringLiteral("List the messages, one line each"),
         QStringLiteral(
             "Prints one line per message, in file order, with these tab-separated fields:\n"
             "the message number (from 1), the offset of its separator line in the file,\n"
             "the size of the separator line, the size of the message stored behind it,\n"
             "its date in UTC (yyyy-MM-ddTHH:mm:ssZ), its sender as a mail reader shows\n"
             "it (the display name, or the address when there is none) and its decoded\n"
             "subject. A field the message does not have is printed as \"-\".\n"
             "\n"
             "With --json each line is instead a JSON object with the fields \"number\",\n"
             "\"offset\", \"separatorSize\", \"size\" (numbers), \"date\", \"from\" (the\n"
             "sender as above), \"address\" (the first bare address) and \"subject\"\n"
             "(strings, or null when the message has no such header), and \"flags\",\n"
             "\"keywords\" and \"labels\" (arrays of strings, empty when there are none):\n"
             "the flags among \"seen\", \"answered\", \"flagged\", \"deleted\" and \"draft\"\n"
             "that the header block records (Status and X-Status as mutt and Dovecot\n"
             "write them, X-Mozilla-Status and X-Mozilla-Status2), the keywords of\n"
             "X-Keywords and X-Mozilla-Keys, and the labels of X-Gmail-Labels.\n"
             "\n"
             "A message whose header block is larger than 16 MiB is listed with \"-\" (or\n"
             "null) for its date, sender and subject, no flags, and a note on standard\n"
             "error.\n"
             "The mailbox is opened read-only and never written. The lock is taken once\n"
             "to index the file and once for the whole listing."),
         1, 1, runList},
        {QStringLiteral("count"), QStringLiteral("FILE"),
         QStringLiteral("Print the number of messages"),
         QStringLiteral("Prints the number of messages in the mailbox and a line feed.\n"
                        "The mailbox is opened read-only; the lock is held while it is indexed."),
         1, 1, runCount},
        {QStringLiteral("show"), QStringLiteral("FILE N"),
         QStringLiteral("Print message N exactly as stored"),
         QStringLiteral(
             "Writes message N (counted from 1) to standard output byte for byte: its\n"
             "header block and body, without the separator line in front of it and the\n"
             "empty line behind it, with the \">From \" quoting of its body lines undone.\n"
             "The bytes in front of the first separator line, listed as a message of\n"
             "separator size 0, are written as they are.\n"
             "The mailbox is opened read-only; the lock is held while the mailbox is\n"
             "indexed and while the message is read."),
         2, 2, runShow},
        {QStringLiteral("headers"), QStringLiteral("FILE N"),
         QStringLiteral("Print the separator line and headers of message N"),
         QStringLiteral("Writes the separator line of message N (counted from 1) and its header\n"
                        "lines up to the first empty line to standard output, byte for byte.\n"
                        "The mailbox is opened read-only; the lock is held while the mailbox is\n"
                        "indexed and while the headers are read."),
         2, 2, runHeaders},
        {QStringLiteral("append"), QStringLiteral("FILE [MESSAGE...]"),
         QStringLiteral("Append messages and save the mailbox"),
         QStringLiteral(
             "Appends each MESSAGE file, in the order given, to the mailbox; with no\n"
             "MESSAGE (or MESSAGE \"-\") one message is read from standard input. CR LF\n"
             "line ends are stored as LF. Each message gets a separator line built from\n"
             "its From and Date headers, and its body lines that begin with \"From \" are\n"
             "quoted as \">From \". The mailbox is created when FILE does not exist.\n"
             "\n"
             "A message file that begins with an envelope line (\"From SENDER DATE\", as\n"
             "formail, procmail, mutt and Python's mailbox save single messages) is\n"
             "stored without it. Its sender and date, where they parse, make the\n"
             "separator line and win over the From and Date headers: they are what the\n"
             "delivering program recorded. A part that does not parse comes from the\n"
             "headers as for any other message.\n"
             "\n"
             "Prints the number of each new message, one per line. Every MESSAGE is\n"
             "opened and measured before the mailbox is touched: one that cannot be\n"
             "read, is empty or is larger than --max-size (1G by default) is an error\n"
             "and nothing is appended. The messages are then read a piece at a time\n"
             "(memory stays bounded; a large one waits in an unnamed temporary file)\n"
             "and written all together or not at all. A MESSAGE must be a regular\n"
             "file; standard input may be a pipe. The lock is held while the mailbox\n"
             "is indexed and while the messages are read and written. Once they are\n"
             "written, append succeeds even when the lock cannot be released\n"
             "afterwards, and says so: a delivery reported failed would be made again.\n"
             "A purge journal that does not fit the mailbox never stops a delivery:\n"
             "append appends behind the file's end all the same."),
         1, -1, runAppend},
        {QStringLiteral("copy"), QStringLiteral("FILE DEST"),
         QStringLiteral("Write a copy of the mailbox to a new file"),
         QStringLiteral(
             "Writes a copy of the mailbox to DEST, which must not exist: an existing\n"
             "DEST is refused and left unchanged. FILE is opened read-only; the lock is\n"
             "held while it is indexed, not while it is copied. Prints nothing."),
         2, 2, runCopy},
        {QStringLiteral("delete"), QStringLiteral("FILE N..."),
         QStringLiteral("Delete messages, compacting the file in place"),
         QStringLiteral(
             "Deletes the messages numbered N (counted from 1; a number given twice\n"
             "counts once) and compacts the file in place: the messages behind the\n"
             "first deleted one move towards the start of the file; the bytes in\n"
             "front of the first separator line are deleted like a message. Prints\n"
             "\"deleted D, moved M\": D messages deleted, M messages moved.\n"
             "\n"
             "Every number is checked first: one that is out of range (exit status 66)\n"
             "or not a number (exit status 64) is refused and nothing changes. The lock\n"
             "is held while the mailbox is indexed and while it is compacted.\n"
             "\n"
             "The compaction survives being interrupted: a journal beside the file\n"
             "(.FILE.purge-journal, or in $XDG_STATE_HOME/morvane/purge-journals/\n"
             "when the directory may not be written) records it, and the next command\n"
             "that may write the mailbox finishes it (see repair). It needs space for\n"
             "at most 64 MiB more, reserved before the file changes. With --no-sync it\n"
             "survives a kill, not a power cut, and copies less to the journal.\n"
             "When only the release of the lock fails at the end, the messages may be\n"
             "deleted already and the error says so: list the mailbox before deleting\n"
             "again, as the numbers may now name other messages."),
         2, -1, runDelete},
        {QStringLiteral("check"), QStringLiteral("FILE"),
         QStringLiteral("Report what may make other programs misread the mailbox"),
         QStringLiteral(
             "Reads the mailbox once and prints one line per finding, with the message\n"
             "number and byte offset it concerns, a reason and its kind in brackets:\n"
             "  unquoted-from                   a \"From \" line in a message, not quoted\n"
             "  separator-without-date          a separator line for this tool, not for\n"
             "                                  readers that check its date\n"
             "  strict-separator-ignored        the other way round\n"
             "  bare-separator                  \"From ADDRESS\" or \"From -\" without a date\n"
             "                                  behind an empty line: a separator line\n"
             "                                  with --separators loose, not without\n"
             "  content-length-mismatch         a Content-Length header that does not\n"
             "                                  match the message's body\n"
             "  content-length-spans            a Content-Length that runs over separator\n"
             "                                  lines: one message here, several with\n"
             "                                  --no-content-length and for readers that\n"
             "                                  cut at every separator line\n"
             "  mixed-line-ends                 lines ending in CR LF and in LF alone\n"
             "  nul-bytes                       NUL bytes in a message\n"
             "  no-empty-line-before-separator  a message not followed by an empty line\n"
             "  no-final-newline                the file's last line has no line feed\n"
             "  junk-before-first-separator     bytes in front of the first separator line\n"
             "  no-separator                    a file without any separator line\n"
             "  lock-file                       FILE.lock (or --lock-file) exists; its age\n"
             "  interrupted-purge               a delete was interrupted; run repair\n"
             "  damaged-journal                 its journal is damaged: refused\n"
             "  foreign-journal                 a journal that does not fit the file\n"
             "  untrusted-journal               a journal that may be genuine but fails\n"
             "                                  the trust checks (mode, links, kind)\n"
             "  recovery-pending                a journal only its owner can finish\n"
             "Then, where quoted \"From \" lines or Content-Length headers tell one, the\n"
             "dialect the file was written in (mboxrd, mboxo, mboxcl or mboxcl2), with\n"
             "a confidence (high, medium, low), its evidence and the options that read\n"
             "it right: \"FILE: written as ...\"; with bare separator lines (without\n"
             "--separators loose), those options name --separators loose. Then a summary line: \"FILE: N messages,\n"
             "K findings\" (or \"no findings\"). The dialect is no finding.\n"
             "With --json, one JSON object per line with the fields \"message\" and\n"
             "\"offset\" (numbers, null for the file as a whole), \"kind\" and \"reason\",\n"
             "then {\"kind\": \"summary\", \"file\", \"size\", \"messages\", \"findings\",\n"
             "\"dialect\" (\"any\" when every setting reads the file alike), \"confidence\",\n"
             "\"evidence\", \"options\"}.\n"
             "\n"
             "Messages are numbered as list numbers them, with --no-content-length too.\n"
             "Exit status 0 when nothing was found, 1 when something was. A file it\n"
             "cannot read is an error and no summary: exit status 66 when it cannot be\n"
             "opened (missing, not a regular file, no permission), 74 when reading it\n"
             "fails. The mailbox is never written; with --lock the lock is held while\n"
             "it is read."),
         1, 1, runCheck},
        {QStringLiteral("watch"), QStringLiteral("FILE"),
         QStringLiteral("Wait for new mail and list each new message"),
         QStringLiteral(
             "Waits for new mail and prints one line for each message that arrives,\n"
             "as list prints it (numbered as in the mailbox at that moment); with --all\n"
             "the messages already there are listed first. Runs until SIGINT or SIGTERM\n"
             "ends it, with exit status 0.\n"
             "\n"
             "When another program rewrites the mailbox (a purge, a replacement by a\n"
             "rename, a mail program writing its headers into messages) it prints\n"
             "\"rewritten: N messages\", then a line for each message that came with the\n"
             "rewrite, and nothing for the messages that were there before (told by\n"
             "their Message-ID, else by their headers and body size). When the mailbox\n"
             "is removed it prints \"removed: waiting for the mailbox to come back\", and\n"
             "\"rewritten\" with the messages it did not list before once another file\n"
             "is there.\n"
             "\n"
             "With --json each line is a JSON object: the fields of list --json with\n"
             "\"event\": \"new\" (\"existing\" for the messages --all lists), or\n"
             "{\"event\": \"rewritten\", \"count\": N}, or {\"event\": \"removed\"}.\n"
             "\n"
             "It looks at the mailbox when the file system reports a change and also\n"
             "every --interval seconds (2 by default), since reports do not come on\n"
             "network file systems. A look at a file that has not changed reads nothing\n"
             "and takes no lock; otherwise the lock is held only while the new messages\n"
             "and their header blocks are read, so deliveries are kept out for moments\n"
             "only. With --lock none a message caught while it is being delivered is\n"
             "listed as far as it was written. The mailbox is opened read-only and\n"
             "never written."),
         1, 1, runWatch},
        {QStringLiteral("unlock"), QStringLiteral("--stale FILE"),
         QStringLiteral("Remove a lock file left behind by a killed program"),
         QStringLiteral(
             "Removes the lock file FILE.lock (or the --lock-file path) of the mailbox\n"
             "FILE, but only when it is stale: a regular file not modified for at least\n"
             "--age seconds (300 by default), while no process holds an fcntl() lock on\n"
             "the mailbox. A running holder of a lock file keeps it fresh and holds that\n"
             "lock too. Prints what it removed; refuses, with the reason (the lock file's\n"
             "age, whether a process holds the mailbox) and exit status 1, to remove\n"
             "anything else. No lock file at all is no error. Takes no lock itself."),
         1, 1, runUnlock},
        {QStringLiteral("repair"), QStringLiteral("FILE"),
         QStringLiteral("Finish a delete that was interrupted"),
         QStringLiteral(
             "Finishes a compaction (delete) of the mailbox that was interrupted by a\n"
             "kill, a crash or a power cut, from its journal, so that the file holds\n"
             "exactly the messages that were to survive it, and settles an append that\n"
             "was interrupted (all of its messages kept, or all removed). Prints one\n"
             "verdict: \"finished the interrupted purge ...\", \"rolled back: ...\" (the\n"
             "purge had not changed the file; its journal is removed), \"settled an\n"
             "interrupted append: ...\" (what was kept or removed), \"refused (...)\" with\n"
             "the reason and exit status 75, or \"nothing to repair ...\". A journal\n"
             "that names another file is refused too: it is never carried out here, and\n"
             "deletes wait until it is moved back beside its own mailbox or removed.\n"
             "\n"
             "A journal is believed only when it is the library's own: a regular file\n"
             "with one link, reached without following a symbolic link, owned by root,\n"
             "the mailbox's owner, the running user or (group-writable mailbox) a\n"
             "member of its group, writable by its owner alone, and undamaged. Anything\n"
             "at a journal's path whose owner could not write the mailbox is ignored and\n"
             "left alone. A journal whose owner could, but that fails another check or\n"
             "that this user may not read, is refused: never carried out, never removed,\n"
             "and deletes wait for its owner (\"recovery pending: run repair as root\").\n"
             "A damaged journal (both copies of a record bad, cut short, a stage that\n"
             "fails its checksum) is refused with the mailbox unwritten, as is one that\n"
             "no longer fits the file (the file was replaced, cut or rewritten since):\n"
             "check the file, keep a copy of both, then remove the journal.\n"
             "\n"
             "Reads refuse a mailbox while a journal of its own is pending (exit status\n"
             "1); append and delete finish it first, as repair does. The lock is held\n"
             "while the mailbox is repaired."),
         1, 1, runRepair},
        {QStringLiteral("help"), QStringLiteral("[COMMAND]"),
         QStringLiteral("Describe all commands, or one in detail"),
         QStringLiteral("Without COMMAND, prints the same text as --help. With COMMAND,\n"
                        "explains that command: its usage, what it does, what it prints,\n"
                        "how it locks the mailbox and its exit status."),
         0, 1, runHelp},
    };
    return list;
}

// Looks a command up by its exact name, with no abbreviations and with case taken into account.
// The pointer leads into the static table, so the caller must not delete it; an unknown name gives
// nullptr, which has to be tested before use.
const Command *findCommand(const QString &name)
{
    // The loop variable must be a reference: commands() returns the one static list, and the
    // address of a copy made for the loop would be invalid after the return.
    for (const Command &command : commands()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

} // namespace MboxTool
