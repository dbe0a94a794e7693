// A share of the hostile texts, timed step by step: see linear-steps.mjs.
import { stepShapes } from './linear-steps.mjs';

stepShapes(3, 4);
