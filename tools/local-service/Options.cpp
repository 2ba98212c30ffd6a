#include "Options.h"

#include <charconv>
#include <functional>
#include <map>

namespace qel::localservice {
namespace {

constexpr const char* kUsage = R"(Usage: didoraruruz-local-service [options]
A stand-in for the launcher's web service on 127.0.0.1.
  --port N                 port to listen on (default: any free port)
  --data-dir DIR           folder for the generated packs, the account and its sessions,
                           kept between starts; one service at a time (default: a
                           temporary folder)
  --reset                  forget the account and the sessions kept in the data folder
  --ready-file FILE        written once the service listens: base_url, email, password lines
  --log-file FILE          log there (created readable by the owner only; a link there is
                           refused), not to the terminal
  --game-jar FILE          the demo game's jar (default: the one the build made)
  --email ADDRESS          the account's e-mail (default: the kept one, else demo@example.com)
  --password TEXT          the account's password (default: the kept one for the same
                           e-mail, else random, printed at start-up)
  --token-lifetime SECONDS lifetime of an access token (default: 900)
  --max-failed-logins N    failed sign-ins per minute before 429 (default: 5)
  --rate-limit KIB         limit pack transfers to KIB kibibytes per second (default: none)
  --pack-version N         1, or 2 for the next pack version (default: 1)
  --small-pack             a pack of a few small files, for quick checks
  --game-seconds N         how long the demo game runs (default: 5)
  --help                   this text
)";

std::optional<long> parseNumber(const std::string& text, long minimum, long maximum) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "80x" stops at the x, so end falls short, while an empty
    // text or one too large for long sets error. Both limits are allowed values.
    if (error != std::errc() || end != text.data() + text.size() || value < minimum ||
        value > maximum) {
        return std::nullopt;
    }
    return value;
}

using Setter = std::function<bool(Options&, const std::string&)>;

Setter numberInto(long minimum, long maximum, std::function<void(Options&, long)> assign) {
    // Captures by copy, because the setter outlives this call inside the static table.
    return [=](Options& options, const std::string& text) {
        const auto value = parseNumber(text, minimum, maximum);
        if (value) {
            assign(options, *value);
        }
        return value.has_value();
    };
}

// Any text but the empty one.
template <typename Field> Setter textInto(Field Options::*field) {
    // The field is overwritten even by an empty text; that does no harm, as parseOptions then
    // drops the whole Options.
    return [field](Options& options, const std::string& text) {
        options.*field = text;
        return !text.empty();
    };
}

const std::map<std::string, Setter>& valueOptions() {
    static const std::map<std::string, Setter> setters = {
        {"--port", numberInto(0, 65535, [](Options& o, long v) { o.port = int(v); })},
        {"--data-dir", textInto(&Options::dataDir)},
        {"--ready-file", textInto(&Options::readyFile)},
        {"--log-file", textInto(&Options::logFile)},
        {"--game-jar", textInto(&Options::gameJar)},
        {"--email", textInto(&Options::email)},
        {"--password", textInto(&Options::password)},
        {"--token-lifetime",
         numberInto(1, 86400 * 365,
                    [](Options& o, long v) { o.tokenLifetime = std::chrono::seconds(v); })},
        {"--max-failed-logins",
         numberInto(1, 1000000, [](Options& o, long v) { o.maxFailedLogins = int(v); })},
        {"--rate-limit", numberInto(1, 1L << 30, [](Options& o, long v) { o.rateLimitKiB = v; })},
        {"--pack-version", numberInto(1, 2, [](Options& o, long v) { o.packVersion = int(v); })},
        {"--game-seconds", numberInto(0, 3600, [](Options& o, long v) { o.gameSeconds = int(v); })},
    };
    return setters;
}

} // namespace

ParsedOptions parseOptions(int argc, char** argv) {
    Options options;
    options.gameJar = DEMO_GAME_JAR;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            return {std::nullopt, kUsage, true};
        }
        if (name == "--small-pack") {
            options.smallPack = true;
            continue;
        }
        if (name == "--reset") {
            options.reset = true;
            continue;
        }
        const auto setter = valueOptions().find(name);
        if (setter == valueOptions().end()) {
            return {std::nullopt, "Unknown option " + name + "\n" + kUsage};
        }
        if (i + 1 >= argc) {
            return {std::nullopt, "Option " + name + " needs a value"};
        }
        const std::string value = argv[++i];
        if (!setter->second(options, value)) {
            return {std::nullopt, "Bad value for " + name + ": " + value};
        }
    }
    return {options, {}};
}

} // namespace qel::localservice
