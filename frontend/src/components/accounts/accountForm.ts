// The details each key-based provider asks for in the add-account dialog,
// which of them "Connect" waits for, and the parameters sent to the core.
// A provider without fields signs in through the browser instead.

export type FieldId =
  | "accessKey"
  | "secretKey"
  | "region"
  | "bucket"
  | "endpoint"
  | "username"
  | "password"
  | "email"
  | "keyId"
  | "applicationKey"
  | "accountName"
  | "accountKey"
  | "host"
  | "port";

export interface FormField {
  id: FieldId;
  label: string;
  kind: "text" | "password" | "email";
  placeholder?: string;
  // The key in `providerParams`; none for a field the core does not take.
  param?: string;
  required: boolean;
  // Sent only when not empty.
  optional?: boolean;
}

export type FieldValues = Record<FieldId, string>;

export function emptyFieldValues(): FieldValues {
  return {
    accessKey: "",
    secretKey: "",
    region: "",
    bucket: "",
    endpoint: "",
    username: "",
    password: "",
    email: "",
    keyId: "",
    applicationKey: "",
    accountName: "",
    accountKey: "",
    host: "",
    port: "22",
  };
}

function s3Fields(regionPlaceholder: string, endpoint?: FormField): FormField[] {
  const fields: FormField[] = [
    { id: "accessKey", label: "Access Key", kind: "text", placeholder: "AKIAIOSFODNN7…", param: "access_key_id", required: true },
    { id: "secretKey", label: "Secret Key", kind: "password", param: "secret_access_key", required: true },
    { id: "region", label: "Region", kind: "text", placeholder: regionPlaceholder, param: "region", required: true, optional: true },
    // The bucket belongs to the paths the user picks later; it only has to be known.
    { id: "bucket", label: "Bucket", kind: "text", placeholder: "my-bucket", required: true },
  ];
  return endpoint ? [...fields, endpoint] : fields;
}

const FIELDS: Record<string, FormField[]> = {
  s3: s3Fields("us-east-1"),
  wasabi: s3Fields("us-east-1", {
    id: "endpoint",
    label: "Endpoint",
    kind: "text",
    placeholder: "s3.wasabisys.com (optional)",
    param: "endpoint",
    required: false,
    optional: true,
  }),
  "cloudflare-r2": s3Fields("auto", {
    id: "endpoint",
    label: "Endpoint",
    kind: "text",
    placeholder: "<account-id>.r2.cloudflarestorage.com",
    param: "endpoint",
    required: true,
    optional: true,
  }).map((field) => (field.id === "region" ? { ...field, required: false } : field)),
  protondrive: [
    { id: "username", label: "Username", kind: "text", param: "username", required: true },
    { id: "password", label: "Password", kind: "password", param: "password", required: true },
  ],
  mega: [
    { id: "email", label: "Email", kind: "email", param: "user", required: true },
    { id: "password", label: "Password", kind: "password", param: "pass", required: true },
  ],
  b2: [
    { id: "keyId", label: "Key ID", kind: "text", param: "account", required: true },
    { id: "applicationKey", label: "Application Key", kind: "password", param: "key", required: true },
  ],
  azureblob: [
    { id: "accountName", label: "Account Name", kind: "text", param: "account", required: true },
    { id: "accountKey", label: "Account Key", kind: "password", param: "key", required: true },
  ],
  sftp: [
    { id: "host", label: "Host", kind: "text", placeholder: "sftp.example.com", param: "host", required: true },
    { id: "port", label: "Port", kind: "text", placeholder: "22", param: "port", required: false, optional: true },
    { id: "username", label: "Username", kind: "text", param: "user", required: true },
    { id: "password", label: "Password", kind: "password", param: "pass", required: true },
  ],
};

export function formFields(provider: string): FormField[] {
  return FIELDS[provider] ?? [];
}

// Blank values count as missing, though what is sent is the text as typed.
export function isFormComplete(provider: string, name: string, values: FieldValues): boolean {
  if (name.trim() === "") return false;
  return formFields(provider).every((field) => !field.required || values[field.id].trim() !== "");
}

// Null for a sign-in provider, which takes no parameters.
export function providerParams(provider: string, values: FieldValues): Record<string, string> | null {
  const fields = formFields(provider);
  if (fields.length === 0) return null;
  const params: Record<string, string> = {};
  for (const field of fields) {
    if (!field.param) continue;
    const value = values[field.id];
    if (field.optional && value === "") continue;
    params[field.param] = value;
  }
  return params;
}
