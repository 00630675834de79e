// Writing a text to the desktop's clipboard. The window's page is a secure
// context (its scheme is registered secure), so the asynchronous clipboard
// serves both the window and a browser against the test host.
export async function copyText(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}
