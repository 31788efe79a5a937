// The AI agents panel: one row per detected agent, with a switch for those that take a global skill.
import { createResource, createSignal, For, Show } from "solid-js";
import { invoke } from "../shell/core";
import { errorText } from "../lib/errors";

export interface DetectedAgent {
  id: string;
  name: string;
  installed: boolean;
  global_target: string | null;
  skill_installed: boolean;
}

export function agentState(a: DetectedAgent, onboarding: boolean): string {
  if (!a.installed) return "Not installed on this machine";
  if (a.global_target === null) {
    return onboarding
      ? "Per-project only — run `vorn agent install` inside a project"
      : "Per-project only — use `vorn agent install` inside a project";
  }
  if (a.skill_installed) return onboarding ? "Vorn skill enabled" : `Skill installed at ${a.global_target}`;
  return onboarding ? "Detected" : "Detected — skill not installed";
}

export function AgentsPanel(props: { onboarding?: boolean }) {
  const [agents, { refetch }] = createResource(async () => {
    try {
      return { ok: true as const, list: await invoke<DetectedAgent[]>("detect_local_agents") };
    } catch (e) {
      return { ok: false as const, error: errorText(e, "Could not scan for local agents.") };
    }
  });
  const [busy, setBusy] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const toggle = async (a: DetectedAgent, on: boolean) => {
    if (busy()) return;
    setBusy(a.id);
    setError("");
    try {
      await invoke(on ? "install_agent_skill" : "remove_agent_skill", { agent: a.id });
      await refetch();
    } catch (e) {
      setError(errorText(e, "Could not change the agent skill"));
    } finally {
      setBusy(null);
    }
  };
  return (
    <div class="agents">
      <Show when={agents()}>
        {(r) => (
          <Show
            when={r().ok}
            fallback={
              <p class="hint">
                {props.onboarding ? "Could not scan for local agents. You can set this up later in Settings." : (r() as { error: string }).error}
              </p>
            }
          >
            <ul class="agent-list">
              <For each={(r() as { list: DetectedAgent[] }).list}>
                {(a) => (
                  <li class="row">
                    <strong>{a.name}</strong>
                    <span class="hint">{agentState(a, !!props.onboarding)}</span>
                    <Show
                      when={a.installed && a.global_target !== null}
                      fallback={<span class="hint">{a.installed ? "Project-level" : "Not found"}</span>}
                    >
                      <input
                        type="checkbox"
                        role="switch"
                        aria-label={`Vorn skill for ${a.name}`}
                        checked={a.skill_installed}
                        disabled={busy() !== null}
                        onChange={(e) => void toggle(a, e.currentTarget.checked)}
                      />
                    </Show>
                  </li>
                )}
              </For>
            </ul>
          </Show>
        )}
      </Show>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
    </div>
  );
}
