import MarkdownIt from "markdown-it";
import createDOMPurify from "dompurify";
import { ASSET_URL_PREFIX } from "../../bridge";

// Markdown comes from models and from files, so the rendered HTML is
// sanitised: no script, no event attribute, and only the link and image
// addresses the window can use without a security hole or a policy violation.

export const FILE_LINK_PREFIX = "morvane-file://";

const renderer = new MarkdownIt("default", { html: false, breaks: true, linkify: true });

const defaultLinkOpen =
  renderer.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
renderer.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet("rel", "nofollow noopener noreferrer");
  tokens[idx].attrSet("data-external-link", "true");
  return defaultLinkOpen(tokens, idx, options, env, self);
};

const LINK_SCHEMES = ["https:", "http:", "mailto:"];

/** Whether a link target may stay in rendered Markdown (it is still checked again when clicked). */
export function allowedLinkTarget(href: string): boolean {
  const trimmed = href.trim();
  if (trimmed.startsWith("#")) return true;
  if (trimmed.toLowerCase().startsWith(FILE_LINK_PREFIX)) return true;
  try {
    return LINK_SCHEMES.includes(new URL(trimmed).protocol);
  } catch {
    return false;
  }
}

/** Only images the window itself serves: anything else is refused by the page's policy anyway. */
export function allowedImageSource(src: string): boolean {
  return src.trim().startsWith(ASSET_URL_PREFIX);
}

let purifier: ReturnType<typeof createDOMPurify> | null = null;

function sanitizer() {
  if (purifier) return purifier;
  const instance = createDOMPurify(window);
  instance.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      const href = node.getAttribute("href");
      if (href !== null && !allowedLinkTarget(href)) node.removeAttribute("href");
      // Every link leaves through the opener, never as a navigation of the window.
      node.setAttribute("rel", "nofollow noopener noreferrer");
      node.removeAttribute("target");
    }
    if (node.tagName === "IMG") {
      const src = node.getAttribute("src");
      if (src === null || !allowedImageSource(src)) node.removeAttribute("src");
      node.removeAttribute("srcset");
    }
  });
  purifier = instance;
  return instance;
}

/** Sanitises HTML for the page: the HTML profile, data attributes kept, nothing that runs. */
export function sanitizeHtml(html: string): string {
  return sanitizer().sanitize(html, {
    USE_PROFILES: { html: true },
    ALLOW_DATA_ATTR: true,
    ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|morvane-file|asset):|#)/i,
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
    FORBID_ATTR: ["style", "srcset", "formaction"],
  }) as string;
}

/** Markdown to sanitised HTML. */
export function renderMarkdown(text: string): string {
  return sanitizeHtml(renderer.render(text ?? ""));
}

/** The parser's block tokens, for the visual editor's check. */
export const markdownParser = renderer;
