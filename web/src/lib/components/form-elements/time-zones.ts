// The time-zone choices: "UTC" (for "Etc/UTC") first, then every other zone
// of the runtime's time-zone database sorted by name.
import { listTimezones } from '@veltrane/shared';

export const utcZone = 'Etc/UTC';

export function timeZoneOptions(zones: string[] = listTimezones()) {
  const rest = [...new Set(zones)].filter((z) => z !== utcZone && z !== 'UTC').sort();
  return [{ value: utcZone, label: 'UTC' }, ...rest.map((z) => ({ value: z, label: z }))];
}
