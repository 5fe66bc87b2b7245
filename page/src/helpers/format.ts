// Numbers, times, names and ids as every screen writes them.
const CREDITS = new Intl.NumberFormat('zh-CN', { useGrouping: true, minimumFractionDigits: 0, maximumFractionDigits: 2 });

export function roundCredits(n: number): number {
  return Math.round(n * 100) / 100;
}

export function formatCredits(n: number | null | undefined): string {
  return typeof n === 'number' && Number.isFinite(n) ? CREDITS.format(roundCredits(n)) : '--';
}

// One formatter for every call: a date's own toLocaleString builds a new one each time, which a list of runs
// drawn again pays for once per row.
const DATE_TIME = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
});

// The database writes its stamps in UTC without saying so ("2024-05-01 08:03:00"); a stamp with no zone of its own
// is read as UTC, never as the machine's local time.
const NO_ZONE = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

/** A stored time ("2024-05-01 08:03:00" or ISO) in local Chinese form; a text that is no date stays as it is. */
export function formatDateTime(text: string | null | undefined): string {
  if (!text) return '--';
  const trimmed = text.trim();
  const date = new Date(NO_ZONE.test(trimmed) ? `${trimmed.replace(' ', 'T')}Z` : trimmed.replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return text;
  return DATE_TIME.format(date);
}

export function formatClock(time: Date | number | string = new Date()): string {
  const date = time instanceof Date ? time : new Date(time);
  if (Number.isNaN(date.getTime())) return '--';
  return date.toLocaleTimeString('zh-CN', { hour12: false });
}

export function shortId(text: string | null | undefined, n = 8): string {
  if (!text) return '--';
  return text.length > n ? text.slice(text.length - n) : text;
}

/** The last part of a Windows or POSIX path. */
export function baseName(path: string | null | undefined, fallback = '--'): string {
  if (!path) return fallback;
  const parts = path.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length ? parts[parts.length - 1] : path;
}

/** "{prefix}-{unix ms}-{up to six base-36 characters}". */
export function makeId(prefix: string): string {
  return `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}
