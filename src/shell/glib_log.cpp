/*
 * Passes GLib's structured log records to the app's logger, taking domain and message from a
 * record's fields and deriving the level from its flags and the target from the domain's prefix.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <array>
#include <string>

namespace veltrane::shell {

namespace {

struct DomainTarget {
  std::string_view domain_prefix;
  std::string_view target;
};

// Searched in order by prefix: "GLib-GIO" gives "gio", while plain "GLib" matches no entry and
// falls through to "glib".
constexpr std::array kTargets{
    DomainTarget{"Gtk", "gtk"},
    DomainTarget{"Gdk", "gdk"},
    DomainTarget{"GLib-GIO", "gio"},
    DomainTarget{"WebKit", "webkit"},
};

log::Level level_of(GLogLevelFlags flags) {
  // The flags are a bit set, so the most severe bits are tested first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    // A negative length marks a NUL-terminated string; otherwise the length rules, as the value
    // need not be terminated.
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  log::write(level_of(flags), glib_log_target(domain), message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string_view glib_log_target(std::string_view domain) {
  for (const auto& [prefix, target] : kTargets)
    if (domain.starts_with(prefix)) return target;
  return "glib";
}

void route_glib_log() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace veltrane::shell
