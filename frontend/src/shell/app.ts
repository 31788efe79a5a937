// Application functions of the shell.
import { invoke } from "./core";

export const getVersion = () => invoke<string>("plugin:app|version");
export const getName = () => invoke<string>("plugin:app|name");
export const restart = () => invoke<null>("plugin:process|restart");
export const cliMatches = () => invoke<unknown>("plugin:cli|cli_matches");
