// Width and placement of the review pane beside the transcript.

export const REVIEW_MIN_WIDTH = 480;
export const REVIEW_INITIAL_WIDTH = 520;
const OVERLAY_BELOW = 1080;
const TRANSCRIPT_ROOM = 600;

export interface ReviewPaneLayout {
  width: number;
  maxWidth: number;
  overlay: boolean;
}

export function reviewPaneLayout(containerWidth: number, requested: number): ReviewPaneLayout {
  const maxWidth = Math.max(REVIEW_MIN_WIDTH, containerWidth - TRANSCRIPT_ROOM);
  return {
    maxWidth,
    overlay: containerWidth < OVERLAY_BELOW,
    width: Math.max(REVIEW_MIN_WIDTH, Math.min(maxWidth, requested)),
  };
}

export function clampPaneWidth(width: number, maxWidth: number): number {
  return Math.max(REVIEW_MIN_WIDTH, Math.min(maxWidth, width));
}
