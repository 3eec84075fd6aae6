import '../../../src/app.css';
import { mount } from 'svelte';
import GridHarness from './GridHarness.svelte';

mount(GridHarness, { target: document.getElementById('app')! });
