/*
 * Checks the parts of a download that need no network: a fresh job and the view made of it, the
 * state names, the stopwatch, and the functions that turn a server's file name into one a disk
 * accepts. The name tests are driven by tables: Qt Test runs the slot ending in _data first, then
 * the slot of the same name once for each row, which reads its columns with QFETCH. The last table
 * test joins the pieces, measuring localFileName against safeFileName and cutToUtf8Bytes and then
 * creating the file for real. The tests share no state.
 */
#include "download/disk/safefilename.h"
#include "download/jobs/downloadjob.h"
#include "download/jobs/jobview.h"
#include "errors.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace quarlo;

class TestDownloadModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newJob()
    {
        const DownloadJob job(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("a.bin"), 5000,
                              QStringLiteral("/x/a.bin.part"), QStringLiteral("/x/a.bin"));
        QCOMPARE(job.state(), DownloadState::waiting);
        QCOMPARE(job.phase(), DownloadPhase::resolving);
        QVERIFY(!job.error());
        QCOMPARE(job.received(), 0);
        QCOMPARE(job.transferred(), 0);
        QCOMPARE(job.reportSeq(), 0);
        QCOMPARE(job.speed(), 0.0);
        QCOMPARE(job.stopwatch().elapsedMs(), 0);
        QVERIFY(!job.stopwatch().isRunning());
        QVERIFY(!job.activeConnection());
        // \A and \z hold the whole string to 32 lower-case hex digits; a $ at the end would also
        // accept a trailing newline.
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z")).match(job.runId).hasMatch());

        // Built from the same six values, so a run id derived from them would come out equal and
        // fail here.
        const DownloadJob same(job.tid, job.fid, job.name, job.size, job.partFile, job.targetFile);
        QVERIFY(same.runId != job.runId);
    }

    // What the front ends show of a new job: a waiting row that can be paused and cancelled,
    // with its name and paths as a screen may show them.
    void viewOfANewJob()
    {
        // U+202E reverses the text after it on a screen. The view has to spell it out as <U+202E>,
        // in the name and in the path alike.
        const DownloadJob job(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("a\u202Eb.bin"), 0,
                              QStringLiteral("/x/a.bin.part"), QStringLiteral("/x/a\u202Eb.bin"));
        const JobView view = JobView::of(job);
        QCOMPARE(view.tid, QStringLiteral("7"));
        QCOMPARE(view.fid, QStringLiteral("42"));
        QCOMPARE(view.name, QStringLiteral("a<U+202E>b.bin"));
        QCOMPARE(view.state, DownloadState::waiting);
        QCOMPARE(view.stateText, QStringLiteral("等待下载"));
        QCOMPARE(view.progress, 0.0); // size 0 is whole only once done
        QVERIFY(!view.indeterminate);
        QVERIFY(view.canPause && view.canCancel && !view.canResume);
        QCOMPARE(view.error, std::nullopt);
        QCOMPARE(view.savedPath, QDir::toNativeSeparators(QStringLiteral("/x/a<U+202E>b.bin")));
        QVERIFY(!view.foundSaved);
        // A second view of an unchanged job must compare equal, so nothing in it may differ from
        // one call to the next.
        QCOMPARE(JobView::of(job), view);
    }

    void stateNames()
    {
        // Listed in the order of the enum's values, since the loop casts each index to
        // DownloadState: moving or inserting a state there needs the same change here.
        const QStringList names{QStringLiteral("waiting"), QStringLiteral("downloading"),
                                QStringLiteral("paused"),  QStringLiteral("failed"),
                                QStringLiteral("done"),    QStringLiteral("cancelled")};
        for (int index = 0; index < names.size(); ++index)
            QCOMPARE(stateName(DownloadState(index)), names.at(index));
    }

    void stopwatchSumsRunningIntervalsOnly()
    {
        Stopwatch stopwatch;
        stopwatch.start();
        QTest::qWait(20);
        stopwatch.stop();
        const qint64 first = stopwatch.elapsedMs();
        QVERIFY(first >= 20);
        QTest::qWait(30);
        QCOMPARE(stopwatch.elapsedMs(), first); // stopped time does not count
        // Stopping a stopped watch must not add the last interval again, nor the 30 ms pause.
        stopwatch.stop();
        QCOMPARE(stopwatch.elapsedMs(), first);
        stopwatch.start();
        stopwatch.start(); // a second start does not restart the interval
        QTest::qWait(20);
        stopwatch.stop();
        // Only a lower bound is checked, as a busy machine may wait far longer than asked.
        QVERIFY(stopwatch.elapsedMs() >= first + 20);
    }

    // Together the rows fix an order of steps: replace forbidden characters, trim, cut to 150
    // UTF-16 units, trim again, then put file_ before a device name, with the prefixed name still
    // within 150.
    void safeFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        const QString a150(150, QLatin1Char('a'));
        QTest::newRow("reserved") << QStringLiteral("a<b>:c.txt") << QStringLiteral("a_b__c.txt");
        QTest::newRow("all reserved") << QStringLiteral("/\\|?*\"x\x7f") << QStringLiteral("______x_");
        // The tab and the newline become underscores before the trim, which would otherwise drop
        // them as white space.
        QTest::newRow("tab before trim") << QStringLiteral("\tone\ttwo\n") << QStringLiteral("_one_two_");
        QTest::newRow("spaces around") << QStringLiteral("  report.pdf  ") << QStringLiteral("report.pdf");
        QTest::newRow("unicode space")
            << QStringLiteral("\u3000\u00A0name\u2028\u202F") << QStringLiteral("name");
        // Replaced like the C0 controls, before the trim: they may never vanish silently.
        QTest::newRow("bom and next line at the edges")
            << QStringLiteral("\uFEFFname\u0085") << QStringLiteral("_name_");
        QTest::newRow("direction override")
            << QStringLiteral("abc\u202Egpj.exe") << QStringLiteral("abc_gpj.exe");
        // Twelve controls give twelve underscores: each is replaced by itself, and a run of them
        // is not merged.
        QTest::newRow("every direction control")
            << QStringLiteral("\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x")
            << QStringLiteral("____________x");
        QTest::newRow("invisible") << QStringLiteral("a\u200Bb\u2060\u2061\u2062\u2063\u2064c\uFEFFd")
                                   << QStringLiteral("a_b_____c_d");
        // U+0080 and U+009F are the two ends of the C1 range; U+00A0 comes right after it and
        // stays when inside the name.
        QTest::newRow("C1 controls") << QStringLiteral("a\u0080b\u009Fc\u00A0d")
                                     << QStringLiteral("a_b_c\u00A0d");
        // The joiners U+200D and U+200C are invisible too, but they shape emoji and Persian text,
        // so replacing them would change how a proper name looks.
        QTest::newRow("joiners stay") << QStringLiteral("\U0001F469\u200D\U0001F4BB \u0645\u200C\u06CC.txt")
                                      << QStringLiteral("\U0001F469\u200D\U0001F4BB \u0645\u200C\u06CC.txt");
        // Code points that border on the replaced ranges, to catch a range one too wide: U+2065
        // lies between U+2064 and U+2066, U+206A follows U+2069. The leading U+200A goes only
        // because it is white space at the edge.
        QTest::newRow("neighbours stay") << QStringLiteral("\u200A\u2010\u2028x\u2065\u206A\u202F\uFEFEy")
                                         << QStringLiteral("\u2010\u2028x\u2065\u206A\u202F\uFEFEy");
        // Dots and spaces alternate, so they must be stripped as one set; a single pass for each
        // kind would leave some behind.
        QTest::newRow("trailing dots and spaces") << QStringLiteral("notes. . .") << QStringLiteral("notes");
        QTest::newRow("leading dots stay") << QStringLiteral("..hidden") << QStringLiteral("..hidden");
        QTest::newRow("only dots") << QStringLiteral("...") << QStringLiteral("file_");
        QTest::newRow("empty") << QString() << QStringLiteral("file_");
        // The part before the first dot decides, in any case: com9.tar.gz is judged by com9. COM
        // and LPT count only with a single digit from 1 to 9, hence the COM0 and COM10 rows.
        QTest::newRow("device with extension") << QStringLiteral("con.txt") << QStringLiteral("file_con.txt");
        QTest::newRow("device any case") << QStringLiteral("Lpt1") << QStringLiteral("file_Lpt1");
        QTest::newRow("device after trim") << QStringLiteral("CON .") << QStringLiteral("file_CON");
        QTest::newRow("aux dot") << QStringLiteral("aux.") << QStringLiteral("file_aux");
        QTest::newRow("com9") << QStringLiteral("com9.tar.gz") << QStringLiteral("file_com9.tar.gz");
        QTest::newRow("com0 is no device") << QStringLiteral("COM0") << QStringLiteral("COM0");
        QTest::newRow("com10") << QStringLiteral("COM10.txt") << QStringLiteral("COM10.txt");
        QTest::newRow("console") << QStringLiteral("CONSOLE.log") << QStringLiteral("CONSOLE.log");
        QTest::newRow("device not at start") << QStringLiteral("my con.txt") << QStringLiteral("my con.txt");
        QTest::newRow("150 kept") << a150 << a150;
        QTest::newRow("151 cut") << a150 + QLatin1Char('b') << a150;
        // The prefix counts towards the limit: file_nul. takes 9 units, which leaves 141 of the
        // 150 for the rest.
        QTest::newRow("cut after prefix")
            << QStringLiteral("nul.") + a150 << QStringLiteral("file_nul.") + a150.left(141);
        // Windows strips a trailing dot or space from a short path and keeps it behind "\\?\",
        // where Explorer cannot delete the file: the cut is trimmed again.
        QTest::newRow("cut leaves trailing dot") << a150.left(149) + QStringLiteral(". b") << a150.left(149);
        // 152 units cut to 150 end in two dots and two spaces, all of which must go, leaving 146.
        QTest::newRow("cut leaves dots and spaces")
            << a150.left(146) + QStringLiteral(". . .b") << a150.left(146);
        QTest::newRow("cut leaves white space")
            << a150.left(149) + QStringLiteral("\u3000b") << a150.left(149);
        // Before the cut this is no device name, as the b follows the spaces. The cut leaves CON
        // and 147 spaces, the trim leaves CON, so the device check has to come after both.
        QTest::newRow("cut leaves a device name")
            << QStringLiteral("CON") + QString(160, QLatin1Char(' ')) + QLatin1Char('b')
            << QStringLiteral("file_CON");
        QTest::newRow("cut leaves a device name after white space")
            << QStringLiteral("  LPT3") + QString(150, QLatin1Char(' ')) + QStringLiteral("..b")
            << QStringLiteral("file_LPT3");
        QTest::newRow("cut leaves only dots")
            << QString(160, QLatin1Char('.')) + QLatin1Char('b') << QStringLiteral("file_");
        // 149 units and a pair make 151; the cut at 150 would keep half the pair, so that half is
        // dropped as well.
        QTest::newRow("cut splits surrogate pair")
            << a150.left(149) + QStringLiteral("\U0001F600") << a150.left(149);
        // The half pair must go before the trim: while it stands last, it hides the dot from it.
        QTest::newRow("cut splits surrogate pair after a dot")
            << a150.left(148) + QStringLiteral(".\U0001F600") << a150.left(148);
    }

    void safeFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        // The qualifier is needed: inside the class the plain name means this slot, not the
        // function under test.
        QCOMPARE(quarlo::safeFileName(name), safe);
    }

    void cutToUtf8Bytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<QString>("cut");
        QTest::newRow("fits") << QStringLiteral("abc") << 3 << QStringLiteral("abc");
        QTest::newRow("ascii") << QStringLiteral("abc") << 2 << QStringLiteral("ab");
        // The name takes 1 + 2 bytes; with 2 allowed, half of the é would fit, so all of it is
        // left out.
        QTest::newRow("two-byte sequence kept whole") << QStringLiteral("aé") << 2 << QStringLiteral("a");
        QTest::newRow("three-byte sequence") << QStringLiteral("文文") << 5 << QStringLiteral("文");
        QTest::newRow("surrogate pair kept whole")
            << QStringLiteral("a\U0001F600") << 4 << QStringLiteral("a");
        QTest::newRow("surrogate pair fits")
            << QStringLiteral("a\U0001F600") << 5 << QStringLiteral("a\U0001F600");
        // 1 + 3 bytes exceed the 3 allowed; counted as fewer bytes, the surrogate would wrongly be
        // kept.
        QTest::newRow("lone surrogate counts as three")
            << QStringLiteral("a") + QChar(0xD83D) << 3 << QStringLiteral("a");
    }

    void cutToUtf8Bytes()
    {
        QFETCH(QString, text);
        QFETCH(int, maxBytes);
        QFETCH(QString, cut);
        QCOMPARE(quarlo::cutToUtf8Bytes(text, maxBytes), cut);
    }

    void localNameWithPartSuffixIsCreatable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("chinese") << QString(150, QChar(0x6587)) + QStringLiteral(".mp4");
        // 201 units. The cut to 150 splits a pair and leaves 149, which are 1 + 74 × 4 = 297
        // bytes; the byte cut then keeps 1 + 62 × 4 = 249.
        QTest::newRow("emoji") << QStringLiteral("x") + QStringLiteral("\U0001F600").repeated(100);
        QTest::newRow("ascii") << QString(200, QLatin1Char('a'));
#ifndef Q_OS_WIN
        // 83 × 3 bytes, then the dot fits the 250 bytes and the rest does not. (Windows measures
        // names in UTF-16 units and cuts no bytes.)
        QTest::newRow("byte cut leaves a dot") << QString(83, QChar(0x6587)) + QStringLiteral(". x.mp4");
#endif
    }

    void localNameWithPartSuffixIsCreatable()
    {
        QFETCH(QString, name);
        const QString local = localFileName(name);
        const QString safe = quarlo::safeFileName(name);
        // Shortening happens at the end alone, so a long name may lose its extension.
        QVERIFY(safe.startsWith(local));
#ifdef Q_OS_WIN
        QCOMPARE(local, safe);
#else
        // The 5 bytes are for .part, which is added later; 255 bytes is the longest name common
        // Linux file systems take.
        QVERIFY(local.toUtf8().size() + 5 <= 255);
        QVERIFY(!local.back().isHighSurrogate());
        QVERIFY(!local.endsWith(QLatin1Char('.')) && !local.endsWith(QLatin1Char(' ')));
        // Only what the byte limit forces is cut, and then what must not end a name.
        const QString cut = quarlo::cutToUtf8Bytes(safe, 250);
        // Shows that the cut is no shorter than needed: with the next whole character, two units
        // for a pair, the name would be too long. A cut that differs is shorter, so the index is
        // in range.
        if (cut != safe) {
            const QString next = safe.mid(cut.size(), safe.at(cut.size()).isHighSurrogate() ? 2 : 1);
            QVERIFY((cut + next).toUtf8().size() + 5 > 255);
        }
        // What the local name lacks of the byte cut may only be dots and spaces. In the row with
        // 83 characters the cut is 249 bytes and a dot, and the local name drops the dot.
        QVERIFY(cut.startsWith(local));
        for (const QChar c : cut.mid(local.size()))
            QVERIFY(c == QLatin1Char('.') || c == QLatin1Char(' '));
#endif
        // The arithmetic above is confirmed by the file system itself, in a folder removed at the
        // end of each row.
        QTemporaryDir dir;
        QFile part(dir.filePath(local + QStringLiteral(".part")));
        QVERIFY2(part.open(QIODevice::WriteOnly), qPrintable(part.errorString()));
#ifdef Q_OS_LINUX
        if (safe.toUtf8().size() + 5 > 255) // the fault the byte cut prevents
            QVERIFY(!QFile(dir.filePath(safe + QStringLiteral(".part"))).open(QIODevice::WriteOnly));
#endif
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDownloadModel)
#include "test_download_model.moc"
