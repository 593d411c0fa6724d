// The status texts of the mail actions; pure functions of their arguments.

// "Arkiveret" for one message, "4 arkiveret" for four: the count without digit grouping.
export function countText(count: number, singular: string, plural: string): string {
  return count === 1 ? singular : `${String(count)} ${plural}`;
}

// The first given-up operation, and how many more there are.
export function failedOpsText(texts: string[]): string {
  if (texts.length === 0) return "";
  const more = texts.length > 1 ? ` (+${String(texts.length - 1)} mere)` : "";
  return `Kunne ikke udføres — ${texts[0]}${more}`;
}
