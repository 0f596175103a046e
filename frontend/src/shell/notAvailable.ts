export const notAvailableText = "Not available in this version.";
