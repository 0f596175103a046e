// The run configuration the composer sends with a message.

export interface ServiceFilter {
  mode: "whitelist" | "blacklist";
  ids: string[];
}

export interface RunFilters {
  mcpFilter: ServiceFilter;
  a2aFilter: ServiceFilter;
  skillFilter: ServiceFilter;
}

export const emptyFilter = (): ServiceFilter => ({ mode: "blacklist", ids: [] });
export const emptyFilters = (): RunFilters => ({ mcpFilter: emptyFilter(), a2aFilter: emptyFilter(), skillFilter: emptyFilter() });

/** A whitelist of the selected ids, or an empty blacklist when none is left. */
export function filterOf(ids: string[]): ServiceFilter {
  return ids.length > 0 ? { mode: "whitelist", ids: [...ids] } : emptyFilter();
}

export function toggleId(filter: ServiceFilter, id: string): ServiceFilter {
  const ids = filter.mode === "whitelist" ? filter.ids : [];
  return filterOf(ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]);
}

export function runConfigOf(filters: RunFilters, showA2a: boolean, streamingEnabled: boolean) {
  return {
    mcpFilter: filters.mcpFilter,
    a2aFilter: showA2a ? filters.a2aFilter : emptyFilter(),
    skillFilter: filters.skillFilter,
    streamingEnabled,
  };
}

function isSubsequence(needle: string, hay: string): boolean {
  let at = 0;
  for (const ch of hay) if (ch === needle[at]) at += 1;
  return at === needle.length;
}

export function serviceMatches(
  service: { id: string; label: string; detail: string; runtimeDetail: string | null },
  search: string,
): boolean {
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return [service.label, service.id, service.detail, service.runtimeDetail ?? ""].some((field) => {
    const text = field.toLowerCase();
    return text.includes(needle) || isSubsequence(needle, text);
  });
}

const IMAGE_EXTENSIONS = new Set(["gif", "jpeg", "jpg", "png", "webp"]);

export function isImagePath(path: string): boolean {
  const clean = path.split(/[?#]/)[0];
  const ext = clean.includes(".") ? clean.split(".").pop()!.toLowerCase() : "";
  return IMAGE_EXTENSIONS.has(ext);
}

/** Local paths from a dropped "text/uri-list". */
export function pathsFromUriList(text: string): string[] {
  const paths: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#") || !line.toLowerCase().startsWith("file:")) continue;
    try {
      const url = new URL(line);
      let path = decodeURIComponent(url.pathname);
      if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
      paths.push(url.host ? `//${url.host}${path}` : path);
    } catch {
      // not a URL: skipped
    }
  }
  return paths;
}

/** "pasted-image-{ms}-{n}.{ext}" for a pasted image without a name. */
export function pastedImageName(mimeType: string, millis: number, n: number): string {
  const subtype = mimeType.split("/")[1] ?? "";
  const ext = mimeType === "image/jpeg" ? "jpg" : subtype || "png";
  return `pasted-image-${millis}-${n}.${ext}`;
}

export const UNSENT_MESSAGE = "Send or clear your unsent message before restarting to update.";
