// A remote A2A agent built on @a2a-js/sdk for the tests: its card at /card and
// a JSON-RPC interface at /rpc, answering every message with a completed
// task whose artifact is "done: " and the message's text. Prints
// "listening <port>" once it accepts connections on 127.0.0.1.
import express from 'express';
import { AgentEvent, DefaultRequestHandler, InMemoryTaskStore } from '@a2a-js/sdk/server';
import { jsonRpcHandler, UserBuilder } from '@a2a-js/sdk/server/express';
import { TaskState } from '@a2a-js/sdk';

const app = express();
const server = app.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  card.supportedInterfaces[0].url = `http://127.0.0.1:${port}/rpc`;
  process.stdout.write(`listening ${port}\n`);
});

const card = {
  name: 'SDK peer',
  description: '',
  supportedInterfaces: [{ url: '', protocolBinding: 'JSONRPC', tenant: '', protocolVersion: '1.0' }],
  provider: undefined,
  version: '1.0.0',
  capabilities: { streaming: false, pushNotifications: false, extensions: [] },
  securitySchemes: {},
  securityRequirements: [],
  defaultInputModes: ['text/plain'],
  defaultOutputModes: ['text/plain'],
  skills: [{ id: 'echo', name: 'echo', description: 'Answers done', tags: [], examples: [], inputModes: [], outputModes: [], securityRequirements: [] }],
  signatures: [],
};

const text = (message) =>
  message.parts.filter((p) => p.content?.$case === 'text').map((p) => p.content.value).join('\n');

const executor = {
  async execute(context, bus) {
    bus.publish(
      AgentEvent.task({
        id: context.taskId,
        contextId: context.contextId,
        status: { state: TaskState.TASK_STATE_COMPLETED, message: undefined, timestamp: new Date().toISOString() },
        artifacts: [
          {
            artifactId: 'answer',
            name: 'answer',
            description: '',
            parts: [{ content: { $case: 'text', value: `done: ${text(context.userMessage)}` }, metadata: undefined, filename: '', mediaType: 'text/plain' }],
            metadata: undefined,
            extensions: [],
          },
        ],
        history: [],
        metadata: undefined,
      }),
    );
    bus.finished();
  },
  async cancelTask() {},
};

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), executor);
app.get('/card', (_req, res) => res.json(card));
app.use('/rpc', jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
