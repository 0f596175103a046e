import type { Component } from "vue";
import { AppWindow, Archive, FileSpreadsheet, FileText, FolderOpen, Globe, HardDrive, Mail, Presentation, Search, Sheet } from "lucide-vue-next";

export const CAPABILITY_ICONS: Record<string, Component> = {
  files: FolderOpen,
  archives: Archive,
  document: FileText,
  spreadsheet: Sheet,
  presentation: Presentation,
  word: FileText,
  excel: FileSpreadsheet,
  gmail: Mail,
  "google-drive": HardDrive,
  "web-fetch": Globe,
  "web-search": Search,
  browser: AppWindow,
};
