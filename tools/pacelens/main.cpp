// pacelens: plays a live stream over RTMP, HTTP-FLV, WebSocket-FLV or KMP and reports
// the timing of every message the server sends.
//
//   pacelens [OPTIONS] URL [-an|-vn]
//
// Exit status: 0 played and ended (by the server or a limit), also -h, --help and
// --version; 1 could not start; 2 usage error; 3 broke off after playing started.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/url/parse.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/player.h"
#include "tools/pacelens/report.h"
#include "utils/format.h"
#include "utils/log/log.h"
#include "utils/utils.h"

namespace {

constexpr std::string_view kBanner = "pacelens v0.1.4 live stream timing inspector\r\n";
constexpr int kUsageError = 2;
constexpr int kCouldNotStart = 1;
// Longest --timeout or --duration accepted: far beyond any play, short of overflowing a
// point in time.
constexpr double kMaxSeconds = 1e7;

void printUsage() {
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an");
  pacelens::log::Error("or");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn");
}

void writeErr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// The options, before the URL. Everything from the URL on is the play's own arguments.
struct Options {
  bool shortHelp = false;
  bool longHelp = false;
  bool version = false;
  double timeout = 30;
  double duration = 0;
};

// A number of seconds above zero.
CLI::Validator secondsValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > kMaxSeconds) {
          return pacelens::Format("\"%s\" is not a number of seconds above 0", value);
        }
        return {};
      },
      "");
}

void defineOptions(CLI::App& app, Options& o) {
  app.set_help_flag();  // -h and --help are ours: they print different things
  app.add_flag("-h", o.shortHelp, "print the usage lines");
  app.add_flag("--help", o.longHelp, "print the usage lines and this list of options");
  app.add_flag("--version", o.version, "print the version banner");
  app.add_option("--timeout", o.timeout,
                 "limit in seconds on opening the stream (resolve through play start) and on "
                 "any silence while playing (default 30)")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  app.add_option("--duration", o.duration,
                 "play this many seconds after play start, then end cleanly")
      ->type_name("SECONDS")
      ->check(secondsValidator());
}

// The options list of --help, from the option definitions themselves.
std::string optionsText(const CLI::App& app) {
  std::string text = "options (before the URL):\n";
  for (const CLI::Option* opt : app.get_options()) {
    std::string names = opt->get_name(false, true);
    if (opt->get_type_size() != 0) names += " SECONDS";
    text += pacelens::Format("  %s", names);
    text.append(names.size() < 20 ? 20 - names.size() : 1, ' ');
    text += opt->get_description() + "\n";
  }
  text += "after the URL:\n";
  text += "  -an                 no audio lines\n";
  text += "  -vn                 no video lines\n";
  return text;
}

// The index of the URL in argv: the first argument that is neither an option nor the
// value of one; argc when there is none. An argument that looks like an option but is
// none of ours is returned in unknown.
int findUrl(const CLI::App& app, int argc, char** argv, std::string& unknown) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return i;
    const std::string_view name = arg.substr(0, arg.find('='));
    const CLI::Option* opt = app.get_option_no_throw(std::string(name));
    // Only whole names count: "-help" is not "-h" with more flags.
    if (opt == nullptr || (name.size() > 2 && name[1] != '-')) {
      unknown = std::string(arg);
      return argc;
    }
    if (opt->get_type_size() != 0 && name.size() == arg.size()) ++i;  // "--timeout 5"
  }
  return argc;
}

// Whole milliseconds, at least one: a limit above zero never becomes none at all.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pacelens;
  // -h, --help and --version in the first place act as they always have, whatever follows.
  const std::string_view first = argc < 2 ? std::string_view() : argv[1];
  if (first == "-h" || first == "--help") {
    printUsage();
    if (first == "--help") {
      CLI::App app;
      Options o;
      defineOptions(app, o);
      writeErr(optionsText(app));
    }
    return 0;
  }
  if (first == "--version") {
    writeErr(kBanner);
    return 0;
  }

  CLI::App app{"pacelens: live stream timing inspector"};
  Options o;
  defineOptions(app, o);

  std::string unknown;
  const int urlAt = findUrl(app, argc, argv, unknown);
  if (!unknown.empty()) {
    log::Error("unknown option %s", unknown);
    printUsage();
    return kUsageError;
  }
  try {
    app.parse(urlAt, argv);
  } catch (const CLI::ParseError& e) {
    log::Error("%s", std::string(e.what()));
    printUsage();
    return kUsageError;
  }
  if (o.shortHelp || o.longHelp) {
    printUsage();
    if (o.longHelp) writeErr(optionsText(app));
    return 0;
  }
  if (urlAt >= argc && !o.version) {
    printUsage();
    return kUsageError;
  }
  writeErr(kBanner);
  if (o.version) return 0;

  const std::string url = argv[urlAt];
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    log::Error("url parse error, %s", Format("parse \"%s\": %s", url, parsed.error().message()));
    return kCouldNotStart;
  }

  if (urlAt + 1 < argc) {
    const std::string_view option = argv[urlAt + 1];
    if (option == "-an") {
      report().ignoreAudio = true;
    } else if (option == "-vn") {
      report().ignoreVideo = true;
    }
  }

  PlayTarget target{url, ToLowerAscii(parsed->scheme()), std::string(parsed->host_address())};
  PlayOptions options;
  options.timeout = millis(o.timeout);
  if (o.duration > 0) options.duration = millis(o.duration);
  std::unique_ptr<Player> player = NewPlayer(target, options, nullptr);
  if (!player) {
    log::Error("unsupported scheme \"%s\", the supported schemes are %s", target.scheme,
               kSupportedSchemes);
    return kCouldNotStart;
  }

  if (!player->Open()) {
    TimedPacket packet;
    while (!player->Next(packet)) logPrint(player->label(), packet.pkt);
  }
  player->Close();
  return ExitStatus(player->endReason());
}
