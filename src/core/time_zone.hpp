// The offset from UTC of a time zone at an instant, for writing zoned
// timestamps: a fixed offset ("+02:00", "-0530", "+05"), UTC, or a named
// zone of the system's tz database ("Europe/Berlin"), read from its TZif
// file under /usr/share/zoneinfo ($TZDIR when set) with its transitions and
// the rule that continues them (daylight saving on both hemispheres). A
// zone's file is read once per process and kept; lookups are thread-safe.
// Names that could leave the database's folder are refused.
//
//   auto zone = TimeZone::find("Europe/Berlin");
//   if (zone) offset = zone->offset_at(seconds_since_epoch);   // 3600 or 7200
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// A proleptic Gregorian date and its count of days since 1970-01-01.
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate civil_from_days(int64_t days);
int64_t days_from_civil(int64_t year, int month, int day);

class TimeZone {
 public:
  // The zone of that name, or null when it is neither an offset nor a
  // readable zone of the database (a folder of it, "Europe", is none).
  static std::shared_ptr<const TimeZone> find(const std::string& name);
  // The zone a TZif file's bytes describe, or null when they are not one.
  static std::shared_ptr<const TimeZone> from_tzif(std::string_view bytes);

  // Seconds east of UTC in force at `utc_seconds` (seconds since 1970 UTC);
  // none for an instant so far out (near ±2^63 s) that its local time or
  // its year's changes of the rule cannot be computed in 64 bits.
  std::optional<int64_t> offset_at(int64_t utc_seconds) const;

  // The POSIX rule that continues a zone's transitions ("CET-1CEST,M3.5.0,M10.5.0/3").
  struct Rule {
    struct Change {
      char kind = 'M';  // 'M' month.week.day, 'J' day 1..365 without Feb 29, 'D' day 0..365
      int month = 0, week = 0, weekday = 0, day = 0;
      int64_t time = 7200;  // local seconds after midnight of that day
    };
    int64_t std_offset = 0;  // seconds east of UTC
    std::optional<int64_t> dst_offset;
    Change start, end;
    // None when the text is not a rule of that form.
    static std::optional<Rule> parse(const std::string& text);
    std::optional<int64_t> offset_at(int64_t utc_seconds) const;
  };

 private:
  struct Transition {
    int64_t at;  // UTC seconds
    int32_t offset;
  };
  std::vector<Transition> transitions_;
  int64_t initial_offset_ = 0;  // before the first transition
  std::optional<Rule> rule_;    // after the last one
};

}  // namespace veltrane
