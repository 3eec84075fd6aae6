// The package installation dialog over the fake bridge: what it offers, pip's
// output as it comes, success and a failing install that keeps it open.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installFakeBridge, type FakeBridge } from '../../fake_bridge';
import PythonModuleInstallModal from '$lib/components/documents/PythonModuleInstallModal.svelte';

afterEach(() => cleanup());

const pipShow = (versions: Record<string, string>) => Object.entries(versions).flatMap(([n, v], i) => [...(i ? ['---'] : []), `Name: ${n}`, `Version: ${v}`]);
const pinned = { ipykernel: '6.29.5', pandas: '2.2.2', duckdb: '1.2.1', pytz: '2024.1', Jinja2: '3.1.4', pydantic: '2.9.2' };

function setup(installed: Record<string, string>, install: { exitCode: number; stdout: string[]; stderr: string[] }) {
  const fake: FakeBridge = installFakeBridge(window, {
    handlers: {
      run_python_m_sync: () => ({ stdout: pipShow(installed), stderr: [], exit_code: 0 }),
      run_python_m: (args, f) => {
        const id = (args as { operationId: string }).operationId;
        for (const l of install.stdout) f.emitNative(`run_python_m_stdout:${id}`, l);
        for (const l of install.stderr) f.emitNative(`run_python_m_stderr:${id}`, l);
        return install.exitCode;
      }
    }
  });
  const outcomes: string[] = [];
  render(PythonModuleInstallModal, { title: 'Install required Python packages', pythonInterpreterPath: '/opt/py/bin/python', onDone: (o: string) => void outcomes.push(o) });
  return { fake, outcomes };
}

describe('PythonModuleInstallModal', () => {
  it('lists the packages that differ, pins them and closes with success', async () => {
    const { fake, outcomes } = setup({ ...pinned, pandas: '2.2.3' }, { exitCode: 0, stdout: ['Collecting pandas==2.2.2', 'Successfully installed'], stderr: [] });
    await screen.findByText(/are required to use the selected Python runtime/);
    expect(screen.getByText('pandas 2.2.2')).toBeTruthy();
    expect(screen.getByText('pandas 2.2.2').closest('li')!.textContent!.trim()).toBe('pandas 2.2.2 (Currently installed: 2.2.3)');
    expect(screen.queryByText('pytz 2024.1')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Install packages' }));
    await waitFor(() => expect(outcomes).toEqual(['success']));
    const call = fake.calls.find((c) => c.name === 'run_python_m')!;
    expect((call.args as { commandArgs: string[] }).commandArgs).toEqual(['pip', 'install', '--no-input', 'pandas==2.2.2']);
    expect(screen.getByLabelText('pip output').textContent).toBe('Collecting pandas==2.2.2\nSuccessfully installed');
  });

  it('shows pip\'s error output and stays open when the install fails', async () => {
    const { outcomes } = setup({ pandas: '2.2.2' }, { exitCode: 1, stdout: [], stderr: ['ERROR: Could not find a version that satisfies the requirement'] });
    await screen.findByText('ipykernel 6.29.5');
    await fireEvent.click(screen.getByRole('button', { name: 'Install packages' }));
    await screen.findByRole('alert');
    expect(screen.getByRole('alert').textContent).toContain('Could not find a version');
    expect(outcomes).toEqual([]);
    // The install button was disabled while pip ran: the focus is on the page's body now.
    (document.activeElement as HTMLElement | null)?.blur();
    await fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(outcomes).toEqual(['aborted']);
  });

  it('has nothing to install when every package is at its version', async () => {
    setup(pinned, { exitCode: 0, stdout: [], stderr: [] });
    await screen.findByText('Every required package is installed at its version.');
    expect((screen.getByRole('button', { name: 'Install packages' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
