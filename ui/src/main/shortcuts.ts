// The Shortcuts dialog's table and texts; pure data and functions of their arguments.

export const SHORTCUT_ROWS: ReadonlyArray<readonly [string, string]> = [
  ["j  ·  ↓", "Næste besked"],
  ["k  ·  ↑", "Forrige besked"],
  ["Enter", "Åbn den markerede"],
  ["Esc", "Luk et lag: menu, skrivning, søgning, besked"],
  ["/", "Søg"],
  ["n", "Ny mail"],
  ["s", "Svar"],
  ["Shift + S", "Svar alle"],
  ["v", "Videresend"],
  ["u", "Markér læst eller ulæst"],
  ["a", "Arkivér"],
  ["f", "Flyt til…"],
  ["Delete", "Slet"],
  ["Ctrl + Enter", "Send den mail, der skrives"],
  ["?", "Denne oversigt"],
];

export function shortcutsVersionText(version: string): string {
  return version !== "" ? `Lunaro ${version}` : "Lunaro";
}

// The report's proposed name carries the date in UTC, so shortly after midnight east of UTC it
// is still the day before.
export function diagnosticsFileName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  const year = String(now.getUTCFullYear()).padStart(4, "0");
  return `lunaro-diagnose-${year}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}.txt`;
}
