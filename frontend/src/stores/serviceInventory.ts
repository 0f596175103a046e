// The surface of the service inventory and enterprise connection that the shell relies on.

export class ServiceInventory {
  async bootstrap(): Promise<void> {}

  async refreshAll(): Promise<void> {}
}

export class EnterpriseConnectionState {
  async bootstrap(): Promise<void> {}
}
