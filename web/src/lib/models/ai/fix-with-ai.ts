// The message a "Fix with AI" button posts to the assistant chat.
export function fixWithAiMessage(firstLine: string, error: string): string {
  return `${firstLine}\n\`\`\`\n${error}\n\`\`\`\nHow can I resolve this? If you propose a fix, make it concise.`;
}
