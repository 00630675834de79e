// The cloud providers the page can add, keyed by the id sent as `provider`
// to `account_add`. The display name is used wherever a provider is named;
// an id the page does not know (a remote the core found on its own) is shown
// as it is rather than hidden.

export type SignInKind = "oauth" | "manual";

export interface Provider {
  id: string;
  displayName: string;
  description: string;
  color: string;
  signIn: SignInKind;
}

export const PROVIDERS: readonly Provider[] = [
  { id: "drive", displayName: "Google Drive", description: "Google Workspace storage", color: "#4285f4", signIn: "oauth" },
  { id: "onedrive", displayName: "OneDrive", description: "Microsoft cloud storage", color: "#0078d4", signIn: "oauth" },
  { id: "dropbox", displayName: "Dropbox", description: "Dropbox file sync", color: "#0061ff", signIn: "oauth" },
  { id: "box", displayName: "Box", description: "Box cloud storage", color: "#0061d5", signIn: "oauth" },
  { id: "yandex", displayName: "Yandex Disk", description: "Yandex cloud storage", color: "#ff0000", signIn: "oauth" },
  {
    id: "protondrive",
    displayName: "Proton Drive",
    description: "Encrypted cloud storage",
    color: "#6d4aff",
    signIn: "manual",
  },
  { id: "pcloud", displayName: "pCloud", description: "pCloud storage", color: "#2d9cdb", signIn: "oauth" },
  { id: "mega", displayName: "Mega", description: "MEGA encrypted storage", color: "#d9272e", signIn: "manual" },
  { id: "b2", displayName: "Backblaze B2", description: "Backblaze object storage", color: "#ea5b0c", signIn: "manual" },
  {
    id: "azureblob",
    displayName: "Microsoft Azure Blob",
    description: "Azure object storage",
    color: "#007fff",
    signIn: "manual",
  },
  { id: "s3", displayName: "Amazon S3", description: "AWS object storage", color: "#ff9900", signIn: "manual" },
  {
    id: "cloudflare-r2",
    displayName: "Cloudflare R2",
    description: "S3-compatible object storage",
    color: "#f48120",
    signIn: "manual",
  },
  { id: "wasabi", displayName: "Wasabi", description: "S3-compatible object storage", color: "#00a651", signIn: "manual" },
  { id: "sftp", displayName: "SFTP", description: "Secure file transfer server", color: "#64748b", signIn: "manual" },
];

const BY_ID = new Map(PROVIDERS.map((provider) => [provider.id, provider]));

export function findProvider(id: string): Provider | undefined {
  return BY_ID.get(id);
}

export function providerDisplayName(id: string): string {
  return BY_ID.get(id)?.displayName ?? id;
}
