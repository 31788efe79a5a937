// The profile shown to peers: a name and one of 19 colours picked by a hash of the user id.
import type { UserIdentity } from "./commands";

export const PROFILE_COLOURS = [
  "#f44336", "#e91e63", "#9c27b0", "#673ab7", "#3f51b5", "#2196f3", "#03a9f4", "#00bcd4", "#009688", "#4caf50",
  "#8bc34a", "#cddc39", "#ffeb3b", "#ffc107", "#ff9800", "#ff5722", "#795548", "#9e9e9e", "#607d8b",
];

// h stays a double; only the shifted part wraps to 32 bits.
export function colourIndex(userId: string): number {
  let h = 0;
  for (let i = 0; i < userId.length; i++) {
    const s = (h | 0) << 5;
    h = userId.charCodeAt(i) + s - h;
  }
  return Math.abs(h) % PROFILE_COLOURS.length;
}

export interface Profile {
  name: string;
  color: string;
  colorLight: string;
}

export function profileOf(identity: UserIdentity | null): Profile {
  if (!identity) return { name: "Connecting...", color: "#999999", colorLight: "#99999933" };
  const label = identity.label?.trim() ? identity.label : "";
  const device = identity.devices?.[0]?.device_name;
  const name = label || device || (identity.is_anonymous ? "Anonymous" : "User");
  const color = PROFILE_COLOURS[colourIndex(identity.user_id)];
  return { name, color, colorLight: color + "33" };
}
