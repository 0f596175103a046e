import { reactive } from "vue";

// The surface of the companion room client that the shell relies on.

export class CompanionRoomClient {
  readonly data = reactive({
    configured: false,
    connected: false,
    pairedClientId: null as string | null,
    busy: false,
    error: null as string | null,
  });

  async bootstrap(): Promise<void> {}

  stop(): void {}
}
