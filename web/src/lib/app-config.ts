// The front end's own configuration record: whether this is a test build, the
// web service's two base addresses (settings, applied at start; nothing is
// built in), the Python packages a notebook kernel needs, and the assistant's
// selectable models. Everything else reads these values from here.
import { publicEnv } from '$lib/env';
import notebookRequirements from '$lib/resources/requirements-notebook.txt?raw';
import sharedRequirements from '$lib/resources/requirements-shared.txt?raw';

export type ThinkingSupport = 'none' | 'optional' | 'always';

export interface AiModel {
  /** The name sent to the service. */
  model: string;
  label: string;
  provider: 'openai' | 'google' | 'anthropic' | 'xai';
  thinkingSupport: ThinkingSupport;
  recommended: boolean;
}

export interface AppConfig {
  isTest: boolean;
  /** Pages opened in the browser and the sign-in redirect address; '' while no service is set. */
  backendBaseUrl: string;
  /** Base of every path that begins with "/api"; '' while no service is set. */
  apiBaseUrl: string;
  /** OAuth client id of the account sign-in registered with Google. */
  googleClientId: string;
  /** Package name to exact version. */
  requiredPythonModuleVersions: Readonly<Record<string, string>>;
  recommendedPythonModuleVersions: Readonly<Record<string, string>>;
  minimumSupportedPythonVersion: string;
  aiModels: readonly AiModel[];
}

/** "name==version" lines, in file order; empty lines are skipped. */
export function parseRequirements(...files: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const file of files) {
    for (const line of file.split('\n')) {
      if (!line.trim()) continue;
      const [name, version] = line.trim().split('==');
      out[name] = version ?? '';
    }
  }
  return out;
}

const m = (model: string, label: string, provider: AiModel['provider'], thinkingSupport: ThinkingSupport, recommended = false): AiModel => ({
  model,
  label,
  provider,
  thinkingSupport,
  recommended
});

export const appConfig: AppConfig = {
  isTest: publicEnv.PUBLIC_TESTING,
  backendBaseUrl: '',
  apiBaseUrl: '',
  googleClientId: '',
  requiredPythonModuleVersions: parseRequirements(notebookRequirements, sharedRequirements),
  recommendedPythonModuleVersions: {},
  minimumSupportedPythonVersion: '3.10.0',
  aiModels: [
    m('gpt-5', 'GPT-5', 'openai', 'always', true),
    m('gemini-2.5-pro', 'Gemini 2.5 Pro', 'google', 'always', true),
    m('claude-4.5-sonnet', 'Claude 4.5 Sonnet', 'anthropic', 'optional', true),
    m('gpt-5-mini', 'GPT-5 Mini', 'openai', 'always'),
    m('gpt-4.1', 'GPT-4.1', 'openai', 'none'),
    m('o3', 'o3', 'openai', 'always'),
    m('o4-mini', 'o4-mini', 'openai', 'always'),
    m('claude-4-sonnet', 'Claude 4 Sonnet', 'anthropic', 'optional'),
    m('claude-3-7-sonnet', 'Claude 3.7 Sonnet', 'anthropic', 'optional'),
    m('claude-3-5-sonnet', 'Claude 3.5 Sonnet', 'anthropic', 'none'),
    m('gemini-2.5-flash', 'Gemini 2.5 Flash (Preview)', 'google', 'always'),
    m('gemini-2.0-flash', 'Gemini 2.0 Flash', 'google', 'none'),
    m('o3-mini', 'o3-mini', 'openai', 'always'),
    m('gpt-4.1-mini', 'GPT-4.1 mini', 'openai', 'none'),
    m('gpt-4o', 'GPT-4o', 'openai', 'none'),
    m('gpt-4o-mini', 'GPT-4o mini', 'openai', 'none'),
    m('grok-3', 'Grok 3 (Preview)', 'xai', 'none'),
    m('grok-3-mini', 'Grok 3 Mini (Preview)', 'xai', 'always')
  ]
};
