// IANA time zones through the platform's time-zone database (Intl): validation,
// the zone list with current offsets, and the conversions between instants and
// wall-clock times that zoned date ranges need.

export interface TimezoneName {
  name: string;
}

export const DEFAULT_TIMEZONE = 'Etc/UTC';

export interface WallTime {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  millisecond: number;
}

let knownZones: Set<string> | undefined;
function zoneSet(): Set<string> {
  knownZones ??= new Set([...listTimezones(), 'Etc/UTC', 'UTC']);
  return knownZones;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(zone: string): Intl.DateTimeFormat {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric'
    });
    formatters.set(zone, f);
  }
  return f;
}

// Aliases (US/Eastern, Etc/GMT+5) are in the database without being listed as canonical.
const ZONE_NAME = /^[A-Za-z][A-Za-z0-9_+-]*(\/[A-Za-z0-9_+-]+)*$/;

export function isValidTimezoneName(name: unknown): name is string {
  if (typeof name !== 'string' || !ZONE_NAME.test(name)) return false;
  if (zoneSet().has(name)) return true;
  try {
    formatter(name);
    return name.includes('/');
  } catch {
    return false;
  }
}

export function getTimezoneByNameSafe(name: string): TimezoneName | undefined {
  return isValidTimezoneName(name) ? { name } : undefined;
}

/** The zone of a name that must exist; a name the database lacks is a caller's fault. */
export function getTimezoneByName(name: string): TimezoneName {
  const zone = getTimezoneByNameSafe(name);
  if (!zone) throw new Error(`Timezone not found: ${name}`);
  return zone;
}

/** The canonical zones of the runtime's time-zone database. */
export function listTimezones(): string[] {
  return Intl.supportedValuesOf('timeZone');
}

/** Wall-clock time of an instant in a zone. */
export function zonedParts(epochMs: number, zone: string): WallTime {
  const parts: Record<string, number> = {};
  for (const p of formatter(zone).formatToParts(new Date(epochMs))) if (p.type !== 'literal') parts[p.type] = Number(p.value);
  return {
    year: parts.year,
    month: parts.month,
    day: parts.day,
    hour: parts.hour,
    minute: parts.minute,
    second: parts.second,
    millisecond: ((epochMs % 1000) + 1000) % 1000
  };
}

const wallAsUtc = (w: WallTime) => Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute, w.second, w.millisecond);

/** The zone's UTC offset at an instant, in milliseconds. */
export function offsetAt(epochMs: number, zone: string): number {
  const whole = Math.floor(epochMs / 1000) * 1000;
  return wallAsUtc({ ...zonedParts(whole, zone), millisecond: 0 }) - whole;
}

/**
 * The instant of a wall-clock time in a zone. A time that occurs twice (clocks
 * set back) is the earlier one; a time that does not exist (clocks set forward)
 * moves forward by the gap, as clocks read it.
 */
export function zonedWallToEpoch(wall: WallTime, zone: string): number {
  const utc = wallAsUtc(wall);
  const day = 86_400_000;
  const before = offsetAt(utc - day, zone);
  const after = offsetAt(utc + day, zone);
  const valid = [utc - before, utc - after].filter((t, i) => offsetAt(t, zone) === (i === 0 ? before : after));
  if (valid.length === 0) return utc - before;
  return Math.min(...valid);
}

export function formatOffset(offsetMs: number): string {
  const sign = offsetMs < 0 ? '-' : '+';
  const minutes = Math.round(Math.abs(offsetMs) / 60_000);
  return `${sign}${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}`;
}

export const pad = (n: number, width = 2) => String(n).padStart(width, '0');
