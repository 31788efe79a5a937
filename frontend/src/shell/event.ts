// Event functions of the shell: listening is in core; these send events from the page.
import { invoke } from "./core";

export const emit = (event: string, payload?: unknown) => invoke<null>("plugin:event|emit", { event, payload });
