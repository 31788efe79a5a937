// Image functions of the shell.
import { invoke } from "./core";

export const imageSize = (rid: number) => invoke<{ width: number; height: number }>("plugin:image|size", { rid });
