// Send refusals that mean no model endpoint can answer yet: the page offers
// a way to the model settings with them.
const MODEL_SETUP_REFUSALS = [
  /No enabled model endpoint is configured/,
  /No active model endpoint is configured\./,
  /The selected model endpoint '.*' is missing or disabled\./,
  /Model endpoint '.*' has no (base URL|model|API key)/,
];

export const OPEN_MODEL_SETTINGS = "Open AI Model settings";

export function needsModelSetup(text: string | null | undefined): boolean {
  return typeof text === "string" && MODEL_SETUP_REFUSALS.some((pattern) => pattern.test(text));
}
