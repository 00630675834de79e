// The rclone remote name the page asks for when it adds an account. rclone
// refuses many characters in a remote name ("/", ":", quotes), and the core
// takes only lower-case letters and digits in words joined by single hyphens,
// so every run of anything else becomes one "-". Accents are dropped first so
// that "Müller" keeps its letters; a name with nothing left (all symbols or
// another script) falls back to the provider's id. The core makes the name
// unique among the known remotes.
export function remoteNameFor(accountName: string, provider: string): string {
  const words = accountName
    .normalize("NFKD")
    .replace(/\p{M}+/gu, "")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((word) => word !== "");
  return words.length > 0 ? words.join("-") : provider;
}
