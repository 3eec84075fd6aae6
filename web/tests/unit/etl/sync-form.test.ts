// The connector form on real connectors' specs: what it shows and the
// configuration tree it emits as the user works through it.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { installFakeBridge } from '../../fake_bridge';
import EtlSyncFormFieldGroup from '$lib/components/etl/sync-setup/EtlSyncFormFieldGroup.svelte';
import { loadSourceSpec } from '$lib/models/etl/catalogue';
import { transformConfigForSync } from '$lib/models/etl/source-config';
import { pluckSecretsAndRemoveEmptyStringsFromConfig } from '$lib/models/etl/source-config';
import type { ConfigObject } from '$lib/models/etl/types';
import type { FieldGroupDirectProps } from '$lib/components/etl/etl-view-helper';
import { catalogueTestsSkipped } from '../../../etl-catalogue';

installFakeBridge(window);
afterEach(() => cleanup());

async function renderSpec(sourceId: string) {
  const spec = await loadSourceSpec(sourceId);
  const emitted: { value: ConfigObject } = { value: { type: 'object', properties: {} } };
  const view = render(EtlSyncFormFieldGroup, {
    props: { fieldKey: '_root', schema: spec.connectionSpecification as FieldGroupDirectProps, sourceId, frame: 'none', onValue: (v: ConfigObject) => (emitted.value = v) }
  });
  return { emitted, view, config: () => transformConfigForSync(emitted.value) };
}

const labels = (root: HTMLElement) => [...root.querySelectorAll('label')].map((l) => l.textContent?.trim());

describe.skipIf(catalogueTestsSkipped())('connector form', () => {
  it('faker: required first, key order when one field lacks "order", defaults emitted, numbers typed', async () => {
    const { view, config } = await renderSpec('source-faker');
    expect(labels(view.container)).toEqual(['Count', 'Always Updated', 'Parallelism', 'Records Per Stream Slice', 'Seed']);
    expect(config()).toEqual({ count: 1000, seed: -1, records_per_slice: 1000, always_updated: true, parallelism: 4 });
    const count = screen.getByLabelText('Count') as HTMLInputElement;
    expect(count.required).toBe(true);
    expect([count.type, count.min, count.step]).toEqual(['number', '1', '1']);
    await fireEvent.input(count, { target: { value: '25' } });
    await fireEvent.click(screen.getByLabelText('Always Updated'));
    expect(config()).toMatchObject({ count: 25, always_updated: false });
  });

  it('postgres-like: the password is masked and stored apart, optional fields marked', async () => {
    const { view, emitted } = await renderSpec('source-cockroachdb');
    const password = screen.getByLabelText('Password') as HTMLInputElement;
    expect(password.type).toBe('password');
    expect((screen.getByLabelText('Host') as HTMLInputElement).required).toBe(true);
    expect(password.required).toBe(false);
    await fireEvent.input(screen.getByLabelText('Host'), { target: { value: 'db' } });
    await fireEvent.input(password, { target: { value: 's3cr&t' } });
    const { safeConfig, secrets } = pluckSecretsAndRemoveEmptyStringsFromConfig(emitted.value);
    expect(secrets).toEqual({ password: 's3cr&t' });
    expect(safeConfig.properties.host).toEqual({ type: 'value', value: 'db' });
    expect(safeConfig.properties.ssl).toEqual({ type: 'value', value: false });
    // A boolean without default stays absent; this one has a default.
    expect(within(view.container).getAllByText('Optional').length).toBeGreaterThan(0);
    // Tab goes from input to input: the links of the fields' descriptions are out of its order.
    const links = [...view.container.querySelectorAll('.etl-field-description a')];
    expect(links.length).toBeGreaterThan(0);
    expect(links.map((a) => a.getAttribute('tabindex'))).toEqual(links.map(() => '-1'));
  });

  it('oneOf: switching alternatives back and forth keeps only the last one with its constant', async () => {
    const { config } = await renderSpec('source-survey-sparrow');
    expect(config().region).toEqual({ url_base: 'https://eu-api.surveysparrow.com/v3' });
    const choice = screen.getByLabelText('Base URL') as HTMLSelectElement;
    await fireEvent.change(choice, { target: { value: 'Global account' } });
    expect(config().region).toEqual({ url_base: 'https://api.surveysparrow.com/v3' });
    await fireEvent.change(choice, { target: { value: 'EU-based account' } });
    expect(config().region).toEqual({ url_base: 'https://eu-api.surveysparrow.com/v3' });
    expect(screen.getByText('here').getAttribute('href')).toBe(
      'https://developers.surveysparrow.com/rest-apis#authentication'
    );
  });

  it('list of groups: items keep their values when one before them is removed; secrets by index', async () => {
    const { view, emitted, config } = await renderSpec('source-onesignal');
    const add = screen.getByRole('button', { name: 'Add' });
    await fireEvent.click(add);
    await fireEvent.click(add);
    await fireEvent.click(add);
    const names = () => screen.getAllByLabelText('OneSignal App Name') as HTMLInputElement[];
    for (const [i, field] of names().entries()) await fireEvent.input(field, { target: { value: `app${i}` } });
    const keys = screen.getAllByLabelText('REST API Key') as HTMLInputElement[];
    await fireEvent.input(keys[2], { target: { value: 'key2' } });
    await fireEvent.click(within(view.container).getAllByRole('button', { name: 'Remove item' })[1]);
    expect(names().map((f) => f.value)).toEqual(['app0', 'app2']);
    expect(config().applications).toEqual([{ app_name: 'app0' }, { app_name: 'app2', app_api_key: 'key2' }]);
    expect(pluckSecretsAndRemoveEmptyStringsFromConfig(emitted.value).secrets).toEqual({ applications: [null, { app_api_key: 'key2' }] });
  });
});
