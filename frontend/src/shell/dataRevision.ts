import { ref } from "vue";

/** Increased after enterprise changes; pages showing enterprise-managed data watch it and reload. */
export const dataRevision = ref(0);

export function bumpDataRevision(): void {
  dataRevision.value += 1;
}
