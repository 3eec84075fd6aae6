// The inline SQL and Python inputs' request: the instruction (with the
// current code for the context search), streamed back as the new full text.
import type { AiModelChoice } from '$lib/components/stores';
import type { VeltraneError } from '$lib/models/result';
import { aiPaths, getAiRequestData, handleAiError, streamAiRequest, type ContextSource } from './ai-request';
import { CompletionBuilder } from './chat-message';

/** The message the context search embeds: the code and the instruction, or the bare instruction. */
export function codeMessageToEmbed(language: string, code: string, instruction: string): string {
  if (code === '') return instruction;
  return `\`\`\`${language}\n${code}\n\`\`\`\n\nGiven the above code, fulfill the following instructions:\n${instruction}\n`;
}

export async function runCodeGeneration(args: {
  language: 'sql' | 'python';
  code: string;
  instruction: string;
  context: ContextSource;
  model: AiModelChoice;
  signal: AbortSignal;
  onCompletion: (text: string) => void;
  requestData?: typeof getAiRequestData;
  stream?: typeof streamAiRequest;
}): Promise<VeltraneError | undefined> {
  const data = await (args.requestData ?? getAiRequestData)(
    args.context,
    [{ role: 'user', content: codeMessageToEmbed(args.language, args.code, args.instruction) }],
    args.model
  );
  if (!data.ok) return data.error;
  if (!data.data.context.activeItem) return { message: 'The current tab is not in the context.' };
  const completion = new CompletionBuilder();
  let failure: VeltraneError | undefined;
  try {
    await (args.stream ?? streamAiRequest)(aiPaths.generateCode, {
      body: {
        prompt: '',
        language: args.language,
        code: args.code,
        ...data.data,
        messages: [{ role: 'user', content: args.instruction }]
      },
      signal: args.signal,
      onPart(part) {
        completion.apply(part);
        if (part.type === 'text') args.onCompletion(completion.completion);
      },
      onError(e) {
        failure = e;
      }
    });
  } catch (e) {
    failure = handleAiError(e);
  }
  return failure;
}
