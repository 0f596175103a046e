import { reactive, ref, type Ref } from "vue";
import { errorText } from "../shell/errorText";
import type { RuntimeRegistry } from "../stores/serviceInventory";

// The editing state shared by the MCP server and A2A agent sections: one new
// item or one listed item is edited at a time, checked here and saved
// through the section's runtime registry.

type Json = any;

export interface IntegrationFormKit<F extends { id: string | null }> {
  newForm(): F;
  fromRecord(item: Json): F;
  toRecord(form: F): Json;
  validate(form: F): string | null;
  registered: string;
  updated: string;
  removed: string;
}

export interface IntegrationEditor<F> {
  creating: Ref<F | null>;
  editingId: Ref<string | null>;
  editing: Ref<F | null>;
  state: { formError: string | null; message: string | null };
  startCreate(): void;
  cancelCreate(): void;
  toggleEdit(item: Json): void;
  submit(form: F): Promise<void>;
  remove(id: string): Promise<void>;
}

export function useIntegrationEditor<F extends { id: string | null }>(
  registry: RuntimeRegistry,
  kit: IntegrationFormKit<F>,
): IntegrationEditor<F> {
  const creating = ref(null) as Ref<F | null>;
  const editingId = ref<string | null>(null);
  const editing = ref(null) as Ref<F | null>;
  const state = reactive({ formError: null as string | null, message: null as string | null });

  function closeForms() {
    creating.value = null;
    editingId.value = null;
    editing.value = null;
  }

  function startCreate() {
    closeForms();
    state.formError = null;
    state.message = null;
    creating.value = reactive(kit.newForm()) as F;
  }

  function cancelCreate() {
    creating.value = null;
  }

  // A click on the edited row closes it; on another row, edits that one.
  // Managed items open without a form: they cannot be changed here.
  function toggleEdit(item: Json) {
    state.formError = null;
    if (editingId.value === item.id) {
      closeForms();
      return;
    }
    creating.value = null;
    editingId.value = item.id;
    editing.value = item.managed ? null : (reactive(kit.fromRecord(item)) as F);
  }

  async function submit(form: F) {
    state.message = null;
    state.formError = kit.validate(form);
    if (state.formError) return;
    try {
      await registry.upsertItem(kit.toRecord(form));
    } catch (error) {
      state.formError = errorText(error);
      return;
    }
    state.message = form.id ? kit.updated : kit.registered;
    closeForms();
  }

  async function remove(id: string) {
    state.message = null;
    try {
      await registry.removeItem(id);
    } catch (error) {
      state.formError = errorText(error);
      return;
    }
    closeForms();
    state.message = kit.removed;
  }

  return { creating, editingId, editing, state, startCreate, cancelCreate, toggleEdit, submit, remove };
}
