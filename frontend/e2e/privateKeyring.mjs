// A program whose credentials live in a gnome-keyring of its own: a D-Bus
// session and an unlocked keyring started for it alone, with HOME and the
// XDG folders in a new temporary folder, so that no real keyring is touched.
// Both end with the program.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** The wrapper to start instead of `program`, the variables it needs, and `remove`. */
export function privateKeyringProgram(program) {
  const folder = mkdtempSync(join(tmpdir(), "morvane-e2e-keyring-"));
  for (const name of ["home", "config", "cache", "run"]) mkdirSync(join(folder, name), { mode: 0o700 });
  const wrapper = join(folder, "morvane-with-keyring");
  writeFileSync(
    wrapper,
    [
      "#!/bin/sh",
      "unset DBUS_SESSION_BUS_ADDRESS",
      `exec dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0" "$@"' '${program.replaceAll("'", "'\\''")}' "$@"`,
      "",
    ].join("\n"),
  );
  chmodSync(wrapper, 0o700);
  return {
    binary: wrapper,
    env: {
      HOME: join(folder, "home"),
      XDG_CONFIG_HOME: join(folder, "config"),
      XDG_CACHE_HOME: join(folder, "cache"),
      XDG_RUNTIME_DIR: join(folder, "run"),
      // The system's keyring, not the memory stand-in.
      MORVANE_TEST_CREDENTIAL_STORE: "",
    },
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}
