// The user's Python for the notebook kernels: its version, the fixed packages
// a kernel needs (the configuration's, read from the two shipped requirement
// files) and how pip reports them, and which interpreter "system default" means.
import { commands as defaultCommands } from '../platform';
import { err, ok, type Result } from '../result';
import { errorText } from '../helpers';
import type { Commands } from '../commands';
import { appConfig } from '$lib/app-config';

const { minimumSupportedPythonVersion, requiredPythonModuleVersions, recommendedPythonModuleVersions } = appConfig;

export const unsupportedVersionMessage = `Unsupported Python version. Please use Python ${minimumSupportedPythonVersion} or newer.`;
const notAPythonMessage = 'Please confirm that the provided path points to a valid Python interpreter and try again.';
const versionProgram = 'import sys; vf = sys.version_info; print([vf.major, vf.minor, vf.micro])';

type InterpreterCommands = Pick<Commands, 'runPythonScript' | 'runPythonMSync' | 'runPythonM' | 'checkPythonPackageVersionCompatibility'>;

/** Numeric comparison of dotted versions ("3.10.0" > "3.9.18"); missing parts count as 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.split(/[.+-]/).map((p) => Number.parseInt(p, 10) || 0);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

export const isSupportedPythonVersion = (version: string) => compareVersions(version, minimumSupportedPythonVersion) >= 0;

export async function getPythonInterpreterVersion(
  interpreterPath: string,
  commands: InterpreterCommands = defaultCommands
): Promise<Result<string>> {
  let lines: string[];
  try {
    lines = await commands.runPythonScript({ interpreterPath, command: versionProgram });
  } catch (e) {
    return err(errorText(e));
  }
  for (const line of lines) {
    try {
      const v: unknown = JSON.parse(line);
      if (Array.isArray(v) && v.length === 3 && v.every((n) => typeof n === 'number')) return ok(v.join('.'));
    } catch {
      // not the version line
    }
  }
  return err(notAPythonMessage);
}

/**
 * The "system default" interpreter: "python" on the search path, or
 * "python3" where there is no "python" (as on Debian). Looked up each time,
 * so a Python installed or changed while the app runs is the one used.
 */
export async function defaultInterpreterPath(commands: InterpreterCommands = defaultCommands): Promise<string> {
  const python = await getPythonInterpreterVersion('python', commands);
  if (python.ok) return 'python';
  const python3 = await getPythonInterpreterVersion('python3', commands);
  return python3.ok ? 'python3' : 'python';
}

/** Installed versions from the output of "pip show": a package without a "Version:" line is "Unknown". */
export function parsePipShow(lines: string[], packages: string[]): Record<string, string | undefined> {
  const sections = lines.join('\n').split(/^---$/m);
  const out: Record<string, string | undefined> = {};
  for (const name of packages) {
    const section = sections.find((s) => s.includes(`Name: ${name}`));
    if (section === undefined) {
      out[name] = undefined;
      continue;
    }
    const versionLine = section.split('\n').find((l) => l.startsWith('Version:'));
    out[name] = versionLine ? versionLine.slice(versionLine.indexOf(':') + 1).trim() : 'Unknown';
  }
  return out;
}

export async function installedPackageVersions(
  interpreterPath: string,
  packages: string[],
  commands: InterpreterCommands = defaultCommands
): Promise<Result<Record<string, string | undefined>>> {
  try {
    const out = await commands.runPythonMSync({ interpreterPath, commandArgs: ['pip', 'show', ...packages] });
    return ok(parsePipShow(out.stdout, packages));
  } catch (e) {
    return err(`Error with Python interpreter: ${errorText(e)}`);
  }
}

export async function verifyRequiredPythonModuleVersionsAreInstalled(
  interpreterPath: string,
  commands: InterpreterCommands = defaultCommands,
  required: Record<string, string> = requiredPythonModuleVersions
): Promise<{ ok: true } | { ok: false; error?: string }> {
  const installed = await installedPackageVersions(interpreterPath, Object.keys(required), commands);
  if (!installed.ok) return { ok: false, error: installed.error };
  for (const [name, version] of Object.entries(required)) {
    const have = installed.data[name];
    if (have === undefined) return { ok: false };
    const compatible = await commands.checkPythonPackageVersionCompatibility({ version_1: have, version_2: version });
    if (!compatible.ok || compatible.data !== true) return { ok: false };
  }
  return { ok: true };
}

export interface PackageToInstall {
  name: string;
  version: string;
  installed?: string;
  recommended: boolean;
}

/** The packages whose installed version is not exactly the wanted one. */
export function packagesToInstall(
  installed: Record<string, string | undefined>,
  required: Record<string, string> = requiredPythonModuleVersions,
  recommended: Record<string, string> = recommendedPythonModuleVersions
): PackageToInstall[] {
  const list = (wanted: Record<string, string>, isRecommended: boolean) =>
    Object.entries(wanted)
      .filter(([name, version]) => installed[name] !== version)
      .map(([name, version]) => ({ name, version, installed: installed[name], recommended: isRecommended }));
  return [...list(required, false), ...list(recommended, true)];
}

/** pip's arguments for the required packages to pin; none when nothing differs. */
export function pipInstallArgs(packages: PackageToInstall[]): string[] | undefined {
  const specs = packages.filter((p) => !p.recommended).map((p) => `${p.name}==${p.version}`);
  return specs.length ? ['pip', 'install', '--no-input', ...specs] : undefined;
}

/** Runs pip install, passing its output lines on; a non-zero exit with error output fails with that output. */
export async function installPackages(
  interpreterPath: string,
  commandArgs: string[],
  onStdout: (line: string) => void,
  commands: InterpreterCommands = defaultCommands
): Promise<Result<null>> {
  const stderr: string[] = [];
  try {
    const { exitCode } = await commands.runPythonM({ interpreterPath, commandArgs, onStdout, onStderr: (l) => stderr.push(l) });
    if (exitCode !== 0 && stderr.length) return err(stderr.join('\n'));
    if (exitCode !== 0) return err(`pip ended with exit code ${exitCode}`);
    return ok(null);
  } catch (e) {
    return err(errorText(e));
  }
}
