// The inline assistant over a data table: the request for a data-table
// proposal and the checks its answer must pass.
import type { AiModelChoice } from '$lib/components/stores';
import {
  filtersToFiltersForAi,
  selectConfigToSelectConfigForAi,
  type Filter,
  type SelectConfig
} from '@veltrane/shared';
import { err, type VeltraneError, type VeltraneResult } from '$lib/models/result';
import { backendFetchResult } from '$lib/models/service/backend-client';
import type { DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';
import { aiPaths, getAiRequestData, handleAiError, type ContextSource } from './ai-request';

/** The current configuration as the assistant reads it. */
export function currentConfigForAi(filters: Filter[], selectConfig: SelectConfig) {
  return { ...selectConfigToSelectConfigForAi(selectConfig), filters: filtersToFiltersForAi(filters) };
}

export function dataTableMessageToEmbed(config: unknown | undefined, instruction: string): string {
  if (config === undefined) return instruction;
  return `\`\`\`\n${JSON.stringify(config)}\n\`\`\`\n\nGiven the above configuration, fulfill the following instructions:\n${instruction}\n`;
}

export async function requestDataTableProposal(args: {
  instruction: string;
  config?: unknown;
  context: ContextSource;
  model: AiModelChoice;
  signal: AbortSignal;
  requestData?: typeof getAiRequestData;
  fetchResult?: typeof backendFetchResult;
}): Promise<VeltraneResult<DataTableAiCompletion> | undefined> {
  const data = await (args.requestData ?? getAiRequestData)(
    args.context,
    [{ role: 'user', content: dataTableMessageToEmbed(args.config, args.instruction) }],
    args.model
  );
  if (!data.ok) return data;
  if (!data.data.context.activeItem) return err({ message: 'The current tab is not in the context.' });
  const r = await (args.fetchResult ?? backendFetchResult)<DataTableAiCompletion>(aiPaths.dataTable, {
    method: 'POST',
    parseOkAsJson: true,
    abortSignal: args.signal,
    body: { ...data.data, messages: [{ role: 'user', content: args.instruction }] }
  });
  if (r.ok) return isProposal(r.data) ? r : err({ message: 'Model called a tool with invalid arguments.' });
  // Expected failures of the service: no crash report; an abort shows nothing.
  const shown = handleAiError(r.error, { expected: true });
  return shown ? err(shown as VeltraneError) : undefined;
}

/**
 * An inline input's run over a table view: the proposal goes to `show`; a
 * failure comes back for the input to show; an abort or a handled failure
 * gives nothing.
 */
export async function runDataTableInlineInput(
  args: Omit<Parameters<typeof requestDataTableProposal>[0], 'config'>,
  config: unknown,
  show: (proposal: DataTableAiCompletion) => void
): Promise<VeltraneError | undefined> {
  const r = await requestDataTableProposal({ ...args, config });
  if (!r) return undefined;
  if (!r.ok) return r.error;
  show(r.data);
  return undefined;
}

/** The members every use of a proposal relies on. */
export function isProposal(v: unknown): v is DataTableAiCompletion {
  const p = v as Partial<DataTableAiCompletion> | null;
  return (
    typeof p === 'object' &&
    p !== null &&
    typeof p.connectionId === 'string' &&
    typeof p.entityIdentifier === 'string' &&
    typeof p.entityMeta === 'object' &&
    p.entityMeta !== null &&
    (p.filters === undefined || p.filters === null || Array.isArray(p.filters))
  );
}
