// tollimar-update: command runs against the scripted loopback server (the
// command's logic in this process, pointed at the server's port), and runs
// of the real program for what needs no service (the settings file in the
// current directory, the command line).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/update_command.h"
#include "harness/cpp/activation_wire.h"
#include "harness/cpp/loopback_server.h"
#include "posix/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "update/activation.h"

// Drives the update command through a table of in-process rows, starts the built program in a
// child process for a second table, and checks the helper that replaces control characters. An
// in-process row goes from CommandCases through Expand, which fills in the path and address, into
// RunUpdateCommand; its exchange hook counts the posts and hands them to PostActivationRequest.
// Exit status, output and the bytes the server received are then compared with the row. Child runs
// go through RunProgram, which collects status and output in a ProgramRun. Strings such as kTry
// and kOutputLost serve both tables, so changing one moves expectations in both. Tests that need
// files make their own TempDir, so no files pass between them.
extern char** environ;

namespace tollimar::cli {
namespace {

using test::AwaitRequest;
using test::Close;
using test::ExpectedRequest;
using test::LoopbackServer;
using test::Send;
using test::ServerScript;
using test::TempDir;


// The order matters: the request is awaited first, so the reply cannot overtake it, and the close
// comes last because it ends the body of an HTTP/1.0 reply that has no Content-Length, such as the
// "broken" one with status 500.
ServerScript Answer(const std::string& reply) { return {AwaitRequest(), Send(reply), Close()}; }
// Content-Length counts bytes, not characters: the body "\r\n" is announced as 2, and the code
// page 1251 message as one byte for each letter.
ServerScript AnswerBody(const std::string& body) {
  return Answer("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

const std::string kSet = "Адресу встановлено\n";
const std::string kNoConnection = "Відсутній зв’язок\n";
// The test body also searches standard error for this file's code, ABC123, so a row that uses
// another code is not covered by that search.
const std::string kCodeFile = "domain=ABC123\r\ntime=60\r\noption=011\r\n";
const std::string kBadTimeFile = "domain=ABC123\r\ntime=abc\r\noption=011\r\n";
const std::string kTry = "Try 'tollimar-update --help' for more information.\n";
// The tail is the system's text for ENOSPC, the error that a write to /dev/full gives.
const std::string kOutputLost = "tollimar-update: cannot write to standard output: No space left on device\n";

// One command run. In arguments, err and out, {config} stands for the
// settings file's path and {address} for the activation address.
struct CommandCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  std::string name = {};
  std::optional<std::string> file = {};  // the settings file's bytes; nullopt: there is none
  // Rows that leave this out name the settings file explicitly, so the in-process runs do not
  // depend on the current directory of the test.
  std::vector<std::string> arguments = {"--config", "{config}"};
  std::optional<ServerScript> script = {};  // nullopt: the port refuses connections
  int status = 0;
  std::string out = {};
  std::string err = {};
  std::optional<std::string> requestBody = {};  // what the service must receive; nullopt: no post
  // Sets only the two flags in the context; the streams stay in-memory ones, and no real terminal
  // is opened.
  bool terminal = false;                   // stdout and stderr are terminals
  bool outIsStart = false;                 // out is only the start of standard output
  // The in-memory stream then stays empty, so such a row must leave out empty as well.
  bool outFull = false;                    // stdout is /dev/full: nothing written there arrives
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing row would be printed as raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CommandCase& row) { return out << row.name; }

// The search resumes behind the inserted value, so a value that contains the key is not expanded
// again and cannot loop forever. With "{config}: File not found.\n" and the value "/t/a", the
// match at 0 is replaced and the next search starts at 4. The key must not be empty, since an
// empty one matches at every position.
std::string Expand(std::string text, std::string_view key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Designated initializers must follow the order in which CommandCase declares its fields; those
// left out keep their defaults. Two expectations worth tracing: the code " \tмій код " loses its
// outer blanks, its inner space becomes "+" and its letters become escapes of their code page 1251
// bytes, giving "%EC%B3%E9+%EA%EE%E4". A message is printed with one more line feed, so the reply
// "\r\n" comes out as "\r\n\n", while a lone "\n" counts as success, just as an empty reply does.
std::vector<CommandCase> CommandCases() {
  return {
      // The three outcomes.
      {.name = "EmptyReplySetsTheAddress", .file = kCodeFile, .script = AnswerBody(""),
       .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=ABC123"},
      {.name = "LineFeedReplySetsTheAddress", .file = kCodeFile, .script = AnswerBody("\n"),
       .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=ABC123"},
      {.name = "ReplyIsTheServicesMessage", .file = kCodeFile, .script = AnswerBody("OK"),
       .status = kExitServiceMessage, .out = "OK\n", .requestBody = "dmn=ABC123"},
      {.name = "CrLfReplyIsAMessage", .file = kCodeFile, .script = AnswerBody("\r\n"),
       .status = kExitServiceMessage, .out = "\r\n\n", .requestBody = "dmn=ABC123"},
      {.name = "MessageInCodePage1251IsPrintedInUtf8", .file = kCodeFile,
       .script = AnswerBody("\xCD\xE5\xE2\xB3\xF0\xED\xE8\xE9 \xEA\xEE\xE4"),
       .status = kExitServiceMessage, .out = "Невірний код\n", .requestBody = "dmn=ABC123"},
      {.name = "ErrorStatusIsNoConnection", .file = kCodeFile,
       .script = Answer("HTTP/1.0 500 Internal Server Error\r\n\r\nbroken"),
       .status = kExitNoConnection, .out = kNoConnection, .requestBody = "dmn=ABC123"},
      {.name = "RefusedConnectionIsNoConnection", .file = kCodeFile,
       .status = kExitNoConnection, .out = kNoConnection},

      // What is posted.
      {.name = "CodeWithBlanksAndCyrillicLetters",
       .file = "domain= \t\xEC\xB3\xE9 \xEA\xEE\xE4 \r\n",  // " \tмій код "
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet,
       .requestBody = "dmn=%EC%B3%E9+%EA%EE%E4"},
      {.name = "FileWithoutADomainLinePostsAnEmptyCode", .file = "time=60\r\n",
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet, .requestBody = "dmn="},
      {.name = "LastDomainLineWins", .file = "domain=FIRST\ndomain=SECOND\n",
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=SECOND"},
      {.name = "TimeAndOptionLinesAreIgnored", .file = "option=111\r\ntime=$1F\r\ndomain=ABC123\r\n",
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=ABC123"},
      {.name = "ShortOptionAndAttachedValue", .file = kCodeFile, .arguments = {"-c{config}"},
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=ABC123"},
      {.name = "LongOptionWithEquals", .file = kCodeFile, .arguments = {"--config={config}"},
       .script = AnswerBody(""), .status = kExitAddressSet, .out = kSet, .requestBody = "dmn=ABC123"},

      // The settings file stops the command before it posts.
      {.name = "MissingFile", .status = kExitSettingsOrUsage,
       .err = "{config}: File not found.\n"},
      {.name = "BadTimeValue", .file = kBadTimeFile, .status = kExitSettingsOrUsage,
       .err = "{config}: 'abc' is not a valid integer value.\n"},
      {.name = "EmptyTimeValue", .file = "domain=ABC123\ntime=\n", .status = kExitSettingsOrUsage,
       .err = "{config}: '' is not a valid integer value.\n"},

      // --verbose: the cause of a failure, and never the code.
      {.name = "VerboseRefused", .file = kCodeFile, .arguments = {"--verbose", "--config", "{config}"},
       .status = kExitNoConnection, .out = kNoConnection,
       .err = "tollimar-update: {address}: cannot connect: Connection refused\n"},
      {.name = "VerboseErrorStatus", .file = kCodeFile, .arguments = {"-v", "-c", "{config}"},
       .script = Answer("HTTP/1.0 500 Internal Server Error\r\n\r\n"),
       .status = kExitNoConnection, .out = kNoConnection,
       .err = "tollimar-update: {address}: the reply has status 500\n", .requestBody = "dmn=ABC123"},
      {.name = "VerboseRedirect", .file = kCodeFile, .arguments = {"-vc", "{config}"},
       .script = Answer("HTTP/1.0 302 Found\r\nLocation: http://elsewhere/\r\n\r\n"),
       .status = kExitNoConnection, .out = kNoConnection,
       .err = "tollimar-update: {address}: the reply redirects to http://elsewhere/\n",
       .requestBody = "dmn=ABC123"},
      {.name = "VerboseSaysNothingMoreOnSuccess", .file = kCodeFile,
       .arguments = {"--verbose", "--config", "{config}"}, .script = AnswerBody("OK"),
       .status = kExitServiceMessage, .out = "OK\n", .requestBody = "dmn=ABC123"},

      // On a terminal the service's text cannot drive the terminal.
      {.name = "TerminalShowsControlsInert", .file = kCodeFile,
       .script = AnswerBody("OK\x1B]0;title\x07\r\n"), .status = kExitServiceMessage,
       .out = "OK\uFFFD]0;title\uFFFD\r\n\n", .requestBody = "dmn=ABC123", .terminal = true},
      {.name = "PipeGetsTheTextAsItCame", .file = kCodeFile,
       .script = AnswerBody("OK\x1B]0;title\x07\r\n"), .status = kExitServiceMessage,
       .out = "OK\x1B]0;title\x07\r\n\n", .requestBody = "dmn=ABC123"},
      // The reply's own bytes in the cause: a lone 0x9B is CSI to a terminal
      // that reads 8-bit controls.
      {.name = "TerminalShowsALoneC1ByteInert", .file = kCodeFile, .arguments = {"-vc", "{config}"},
       .script = Answer("HTTP/1.0 302 Found\r\nLocation: http://elsewhere/\x9B" "2J\xC2\x9B" "2J\r\n\r\n"),
       .status = kExitNoConnection, .out = kNoConnection,
       .err = "tollimar-update: {address}: the reply redirects to http://elsewhere/\uFFFD" "2J\uFFFD" "2J\n",
       .requestBody = "dmn=ABC123", .terminal = true},
      {.name = "PipeGetsTheLoneC1ByteAsItCame", .file = kCodeFile, .arguments = {"-vc", "{config}"},
       .script = Answer("HTTP/1.0 302 Found\r\nLocation: http://elsewhere/\x9B" "2J\r\n\r\n"),
       .status = kExitNoConnection, .out = kNoConnection,
       .err = "tollimar-update: {address}: the reply redirects to http://elsewhere/\x9B" "2J\n",
       .requestBody = "dmn=ABC123"},

      // Standard output that takes nothing: the outcome is lost, and so the
      // status is its own, and standard error says so.
      {.name = "AddressSetButOutputLost", .file = kCodeFile, .script = AnswerBody(""),
       .status = kExitOutputLost, .err = kOutputLost, .requestBody = "dmn=ABC123", .outFull = true},
      {.name = "MessageLost", .file = kCodeFile, .script = AnswerBody("OK"), .status = kExitOutputLost,
       .err = kOutputLost, .requestBody = "dmn=ABC123", .outFull = true},
      {.name = "NoConnectionLostCauseStillSaid", .file = kCodeFile,
       .arguments = {"--verbose", "--config", "{config}"}, .status = kExitOutputLost,
       .err = kOutputLost + "tollimar-update: {address}: cannot connect: Connection refused\n", .outFull = true},
      {.name = "HelpLost", .file = kCodeFile, .arguments = {"--help"}, .status = kExitOutputLost,
       .err = kOutputLost, .outFull = true},
      {.name = "SettingsErrorWritesNothingToLose", .status = kExitSettingsOrUsage,
       .err = "{config}: File not found.\n", .outFull = true},

      // The command line.
      {.name = "UnknownOption", .file = kCodeFile, .arguments = {"--frobnicate"},
       .status = kExitSettingsOrUsage,
       .err = "tollimar-update: unrecognized option '--frobnicate'\n" + kTry},
      {.name = "UnknownShortOption", .file = kCodeFile, .arguments = {"-x"},
       .status = kExitSettingsOrUsage, .err = "tollimar-update: invalid option -- 'x'\n" + kTry},
      {.name = "ConfigWithoutFile", .file = kCodeFile, .arguments = {"--config"},
       .status = kExitSettingsOrUsage,
       .err = "tollimar-update: option '--config' requires an argument\n" + kTry},
      {.name = "ShortConfigWithoutFile", .file = kCodeFile, .arguments = {"-c"},
       .status = kExitSettingsOrUsage,
       .err = "tollimar-update: option requires an argument -- 'c'\n" + kTry},
      {.name = "VerboseTakesNoValue", .file = kCodeFile, .arguments = {"--verbose=yes"},
       .status = kExitSettingsOrUsage,
       .err = "tollimar-update: option '--verbose' doesn't allow an argument\n" + kTry},
      {.name = "StrayArgument", .file = kCodeFile, .arguments = {"--config", "{config}", "extra"},
       .status = kExitSettingsOrUsage, .err = "tollimar-update: unexpected argument 'extra'\n" + kTry},
      {.name = "ArgumentAfterDoubleDash", .file = kCodeFile, .arguments = {"--", "-v"},
       .status = kExitSettingsOrUsage, .err = "tollimar-update: unexpected argument '-v'\n" + kTry},
      {.name = "HelpActsWhereItStands", .file = kCodeFile, .arguments = {"--help", "--frobnicate"},
       .status = 0, .out = "Usage: tollimar-update [OPTION]...\n", .outIsStart = true},
  };
}

// Needs no members, as the whole state of a run is local to the test body; the class only ties the
// body to its rows.
class UpdateCommand : public testing::TestWithParam<CommandCase> {};

// Each row runs as a test of its own, so a fatal failure or a skip in one leaves the others
// running.
TEST_P(UpdateCommand, PrintsAndExitsAsItShould) {
  const CommandCase& row = GetParam();
  const TempDir dir;
  // The blank in the directory name makes every row that passes the path also check that it
  // travels as one piece, in "-c{config}" and "--config={config}" too.
  const std::string config = (dir / "settings dir" / "tollimar.cfg").string();
  // Created even when the row has no file, so that in MissingFile the file alone is missing and
  // not its directory as well.
  std::filesystem::create_directory(dir / "settings dir");
  if (row.file) dir.Write("settings dir/tollimar.cfg", *row.file);

  // Exactly one of these two is filled. Both are declared outside the branch so that the chosen
  // one lives until the checks at the end, which still ask the server what it received.
  std::optional<LoopbackServer> server;
  std::optional<test::RefusingPort> refusing;
  if (row.script) {
    server.emplace(*row.script);
  } else {
    refusing.emplace();
  }
  const std::string address = server ? server->Address() : refusing->Address();

  std::vector<std::string> arguments;
  for (const std::string& argument : row.arguments) arguments.push_back(Expand(argument, "{config}", config));
  // The views point into the strings of arguments, so that vector must stay unchanged and alive
  // until the command has returned.
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());

  std::ostringstream out;
  std::ostringstream err;
  std::ofstream full;
  if (row.outFull) {
    // The device is not present on every system, and without it a failing write cannot be provoked
    // this way, so the row is skipped instead of failed.
    full.open("/dev/full", std::ios::binary);
    if (!full) GTEST_SKIP() << "no /dev/full";
  }
  int posts = 0;
  CommandContext context;
  context.activationAddress = address;
  // Counts the call and then makes the real exchange, so the server sees the bytes the command
  // would send in earnest. The lambda holds posts by reference, so context must not be used after
  // posts has gone out of scope.
  context.exchange = [&posts](const std::string& to, const std::string& formLine) {
    ++posts;
    return PostActivationRequest(to, formLine);
  };
  // The cast gives the conditional operator a common type: std::ofstream* and std::ostringstream*
  // do not convert to each other, but both convert to std::ostream*.
  context.out = row.outFull ? static_cast<std::ostream*>(&full) : &out;
  context.err = &err;
  context.outIsTerminal = context.errIsTerminal = row.terminal;

  const int status = RunUpdateCommand(views, context);

  EXPECT_EQ(status, row.status);
  // The help text is compared by its first line only, so options can be added to it without
  // touching the row.
  if (row.outIsStart) {
    EXPECT_TRUE(out.str().starts_with(row.out)) << out.str();
  } else {
    EXPECT_EQ(out.str(), row.out);
  }
  // Fills in both placeholders with the values of this run, since the directory and the port are
  // known only now. Text without a placeholder passes through unchanged, so rows with fixed
  // messages need no special case.
  EXPECT_EQ(err.str(), Expand(Expand(row.err, "{config}", config), "{address}", address));
  // Runs for every row, whatever it expects, so a message that leaks the code fails here with a
  // clear reason even if the row's own err had been written to match it.
  EXPECT_EQ(err.str().find("ABC123"), std::string::npos) << "the domain code was printed";
  if (row.requestBody) {
    EXPECT_EQ(posts, 1);
    // Received(0) is read only after the first connection is known to have come. The assertion
    // ends the test otherwise, and its test of server also covers a row that expects a body but
    // has no script.
    ASSERT_TRUE(server && server->WaitForConnections(1));
    // The length is that of the encoded form line: 10 for "dmn=ABC123", and 23 for the Cyrillic
    // code, where each letter takes three bytes.
    EXPECT_EQ(server->Received(0), ExpectedRequest("127.0.0.1", std::to_string(row.requestBody->size()), *row.requestBody));
  } else if (row.script) {
    EXPECT_EQ(posts, 0);
  }
}

// The lambda puts the row's name in the test's name in place of an index, giving
// Runs/UpdateCommand.PrintsAndExitsAsItShould/MissingFile, which can be picked with a filter and
// does not shift when rows are added.
INSTANTIATE_TEST_SUITE_P(Runs, UpdateCommand, testing::ValuesIn(CommandCases()),
                         [](const testing::TestParamInfo<CommandCase>& run) { return run.param.name; });

// --- The real program ---------------------------------------------------------

struct ProgramRun {
  // The exit code, or 128 plus the signal number if a signal ended the program; SIGABRT, signal 6,
  // gives 134.
  int status = -1;
  // Filled only with Output::kFile; the other two choices leave nothing to read back.
  std::string out;
  std::string err;
};

// Where the real program's standard output goes.
enum class Output { kFile, kFull, kClosed };

// Runs the built tollimar-update in directory with arguments, its standard
// output going to a file there (or where output says) and its standard error
// to a file there or, with errOnTerminal, to a terminal (a pseudo-terminal
// that passes bytes on unchanged).
ProgramRun RunProgram(const TempDir& dir, const std::vector<std::string>& arguments, Output output = Output::kFile,
                      bool errOnTerminal = false) {
  // The first word is both the path to run and the program's argv[0].
  std::vector<std::string> words = {TOLLIMAR_UPDATE_PROGRAM};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Holds pointers into the strings of words, so words must not be changed from here until the
  // spawn. The array has to end in a null pointer, which is how its length is known.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const std::string outPath = (dir / ".out").string();
  std::string errPath = (dir / ".err").string();
  // Declared out here because this end must stay open until the child's output has been read from
  // it at the bottom.
  UniqueFd terminal;
  if (errOnTerminal) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // O_CLOEXEC keeps this end out of the child.
    terminal = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The other side can be opened only after grantpt and unlockpt. The chain stops at the first
    // failure, so errno still belongs to that call when it is thrown.
    if (!terminal.valid() || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "posix_openpt");
    }
    // Copied at once, as ptsname returns a buffer that later calls may overwrite. Reusing errPath
    // lets the same file action below serve both the file and the terminal.
    errPath = ::ptsname(terminal.get());
    // Opened only to set the modes, and closed at the end of this block, before the spawn. If it
    // stayed open, the final read would wait for more output and never fail, and the loop there
    // would not end.
    const UniqueFd side(::open(errPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios modes{};
    if (!side.valid() || ::tcgetattr(side.get(), &modes) != 0) {
      throw std::system_error(errno, std::generic_category(), errPath);
    }
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no CR before each LF
    ::tcsetattr(side.get(), TCSANOW, &modes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, and before the program is started.
  // The change of directory is what makes a bare tollimar.cfg mean the file in dir; a relative
  // program path would be looked up from there as well.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  // Gives the child an immediate end of input, so it cannot wait for, or take, what is typed at
  // the test's own terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case Output::kFile:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Output::kFull:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case Output::kClosed:
      // Descriptor 1 is still closed when the program starts, although the open for standard error
      // comes next: if that open lands on 1, it is moved to 2 and 1 is closed again. Writing then
      // fails with "Bad file descriptor", as the closed row expects.
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
  }
  // Creating and truncating matter only for the file. On the terminal they do nothing, and
  // O_NOCTTY is what keeps the child from adopting it as its controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
  pid_t child = 0;
  // Returns its error as a number instead of setting errno, hence the use of spawned in the
  // exception below. The child inherits the test's environment.
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  // Comes before the check so that the actions are released whether or not the spawn worked.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");

  int wait = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR means trying again; any
  // other error is thrown.
  while (::waitpid(child, &wait, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  ProgramRun run;
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  // With kFull and kClosed no .out file was created, so there is none to read.
  run.out = output == Output::kFile ? dir.Read(".out") : "";
  if (errOnTerminal) {
    // All the child wrote is waiting on the terminal's other side; once that
    // is read, the read fails (EIO: no one holds the terminal any more).
    char buffer[4096];
    // Reading begins only after the child has ended, so what it writes must fit in the terminal's
    // buffer; a longer text would block the child and with it the wait above. The messages tested
    // here are one line long.
    ssize_t count = 0;
    while ((count = ::read(terminal.get(), buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<std::size_t>(count));
  } else {
    run.err = dir.Read(".err");
  }
  return run;
}

// None of these reaches the service: the program's own address is not a
// loopback server's.
struct ProgramCase {
  // Shown only in the trace of a failure, so unlike CommandCase::name it may hold blanks and
  // punctuation.
  const char* name;
  // A name that ends in a slash makes a directory, and its bytes are not used.
  std::vector<std::pair<std::string, std::string>> files;  // name in the directory, bytes
  std::vector<std::string> arguments;
  int status;
  // Empty means that nothing at all may be written there.
  std::string out;  // the start of standard output
  std::string err;
  Output output = Output::kFile;
};

TEST(UpdateProgram, SettingsFileAndCommandLine) {
  // The version row relies on TOLLIMAR_VERSION being a string literal, as it is joined to the
  // literals beside it. The rows also fix which message each bad path gets: a directory in the
  // file's place reads as "File not found.", like a missing file, while a path that leads through
  // a regular file reads as "Invalid filename.".
  const ProgramCase cases[] = {
      {"no tollimar.cfg in the current directory", {}, {}, kExitSettingsOrUsage, "",
       "tollimar.cfg: File not found.\n"},
      {"a directory named tollimar.cfg is no settings file", {{"tollimar.cfg/", ""}}, {}, kExitSettingsOrUsage, "",
       "tollimar.cfg: File not found.\n"},
      {"bad time in tollimar.cfg of the current directory", {{"tollimar.cfg", kBadTimeFile}}, {},
       kExitSettingsOrUsage, "", "tollimar.cfg: 'abc' is not a valid integer value.\n"},
      {"--config reads the file it names, not the current directory's",
       {{"tollimar.cfg", kCodeFile}, {"etc/other.cfg", "time=0x\r\n"}}, {"--config", "etc/other.cfg"},
       kExitSettingsOrUsage, "", "etc/other.cfg: '0x' is not a valid integer value.\n"},
      {"--config with a file where a directory should be", {{"tollimar.cfg", kCodeFile}},
       {"--config", "tollimar.cfg/tollimar.cfg"}, kExitSettingsOrUsage, "",
       "tollimar.cfg/tollimar.cfg: Invalid filename.\n"},
      {"--config with a missing file", {{"tollimar.cfg", kCodeFile}}, {"--config=/nonexistent/tollimar.cfg"},
       kExitSettingsOrUsage, "", "/nonexistent/tollimar.cfg: File not found.\n"},
      {"unknown option", {{"tollimar.cfg", kCodeFile}}, {"--dry-run"}, kExitSettingsOrUsage, "",
       "tollimar-update: unrecognized option '--dry-run'\n" + kTry},
      {"--help", {}, {"--help"}, 0, "Usage: tollimar-update [OPTION]...\n", ""},
      {"--version", {}, {"--version"}, 0, "tollimar-update (Tollimar) " TOLLIMAR_VERSION "\n", ""},
      {"--version to a full disk", {}, {"--version"}, kExitOutputLost, "", kOutputLost, Output::kFull},
      {"--help to a full disk", {}, {"--help"}, kExitOutputLost, "", kOutputLost, Output::kFull},
      {"--version with standard output closed", {}, {"--version"}, kExitOutputLost, "",
       "tollimar-update: cannot write to standard output: Bad file descriptor\n", Output::kClosed},
      {"a settings error with nothing for standard output", {}, {}, kExitSettingsOrUsage, "",
       "tollimar.cfg: File not found.\n", Output::kFull},
  };
  for (const ProgramCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that neither settings files nor captured output from an
    // earlier row can be found by the next.
    const TempDir dir;
    for (const auto& [name, bytes] : row.files) {
      const std::filesystem::path path = dir / name;
      // The parent of "etc/other.cfg" is etc, and the parent of "tollimar.cfg/" is tollimar.cfg
      // itself, which is how that row gets its directory. For a plain "tollimar.cfg" the parent is
      // the existing temporary directory, and creating that again is no error.
      std::filesystem::create_directories(path.parent_path());
      if (!name.ends_with('/')) dir.Write(name, bytes);
    }
    const ProgramRun run = RunProgram(dir, row.arguments, row.output);
    EXPECT_EQ(run.status, row.status);
    // Checked apart because every string starts with the empty string, so starts_with would accept
    // any output here.
    if (row.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_TRUE(run.out.starts_with(row.out)) << run.out;
    }
    EXPECT_EQ(run.err, row.err);
  }
}

TEST(UpdateProgram, SettingsInADirectoryItMayNotSearch) {
  // Permission bits do not hold root back, so the refusal that this test expects would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  const TempDir dir;
  std::filesystem::create_directory(dir / "closed");
  dir.Write("closed/tollimar.cfg", kCodeFile);
  // Read permission without the execute bit lets the owner list the directory but not reach a file
  // in it. This has to follow the write above, which needs that access itself.
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_read);
  const ProgramRun run = RunProgram(dir, {"--config", "closed/tollimar.cfg"});
  EXPECT_EQ(run.status, kExitSettingsOrUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "closed/tollimar.cfg: File access denied.\n");
}

// What reaches a terminal is made inert by the program itself: here a file
// name that is not UTF-8, with the byte a terminal may take for CSI.
TEST(UpdateProgram, ATerminalGetsNoLoneC1Byte) {
  const TempDir dir;
  // The literal is split after \x9B because a hexadecimal escape takes in all the hexadecimal
  // digits that follow, and the 2 would become part of it.
  const ProgramRun run = RunProgram(dir, {"--config", "tolli\x9B" "2Jmar.cfg"}, Output::kFile, true);
  EXPECT_EQ(run.status, kExitSettingsOrUsage);
  EXPECT_EQ(run.err, "tolli\uFFFD" "2Jmar.cfg: File not found.\n");
}

// --- The helper the messages go through ---------------------------------------

TEST(InertOnTerminal, ReplacesControlsAndKeepsText) {
  // The malformed rows fix how many marks appear. In "\xE2\x82x\xF0\x9F\x98" the first two bytes
  // begin a character that x breaks off, so they share one mark, and the last three share another
  // at the end of the text. In "\xE0\x82\x9B" the byte 82 may not follow E0, so none of the three
  // bytes continues another and each gets its own mark.
  const struct {
    const char* name;
    // A std::string and not a C string, so that the row with the bell and NUL can give its length
    // as 2 and keep the zero byte.
    std::string text;
    // For carriage returns the next character decides: "a\r\nb" is unchanged, but in "a\rb" and in
    // "a\r" no line feed follows, and the CR is replaced.
    std::string shown;
  } cases[] = {
      {"plain and Cyrillic text", "OK Адресу", "OK Адресу"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"CR LF stays", "a\r\nb", "a\r\nb"},
      {"a lone CR goes", "a\rb", "a\uFFFDb"},
      {"a CR at the end goes", "a\r", "a\uFFFD"},
      {"escape", "\x1B[2J", "\uFFFD[2J"},
      {"bell and NUL", std::string("\a\0", 2), "\uFFFD\uFFFD"},
      {"DEL", "a\x7F", "a\uFFFD"},
      {"C1 controls", "\u0080x\u0098\u009F", "\uFFFDx\uFFFD\uFFFD"},
      {"the first character after the C1 block stays", "\u00A0\u00A9", "\u00A0\u00A9"},
      {"characters of three and four bytes stay", "\u20AC \uFFFF \U0001F600 \U0010FFFF",
       "\u20AC \uFFFF \U0001F600 \U0010FFFF"},
      // Bytes that are not UTF-8: one U+FFFD for each part that could not
      // begin a character, or began one and broke off.
      {"a lone C1 byte", "\x9B" "2J", "\uFFFD" "2J"},
      {"a byte UTF-8 never uses", "a\xFF\xC0\xF5", "a\uFFFD\uFFFD\uFFFD"},
      {"an overlong form of a C1 control", "\xC0\x9B", "\uFFFD\uFFFD"},
      {"an overlong form of three bytes", "\xE0\x82\x9B", "\uFFFD\uFFFD\uFFFD"},
      {"a character broken off", "\xE2\x82x\xF0\x9F\x98", "\uFFFDx\uFFFD"},
      {"a surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a character cut off at the end", "ok\xD0", "ok\uFFFD"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(InertOnTerminal(row.text), row.shown);
  }
}

}  // namespace
}  // namespace tollimar::cli
