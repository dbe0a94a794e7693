// @ts-check
// The MCP server the AI clients talk to: one per client session, all sharing
// the tool router.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

export const SERVER_INFO = { name: 'halvix-mcp-gateway', version: '2.0.0' };

/**
 * @param {import('./router.mjs').ToolRouter} router
 * @returns {Server}
 */
export function createMcpServer(router) {
  const server = new Server(SERVER_INFO, { capabilities: { tools: { listChanged: true } } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: await router.listClientTools() }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const client = server.getClientVersion();
    return router.handleClientCall(request.params.name, request.params.arguments, client);
  });
  let initialized = false;
  server.oninitialized = () => {
    initialized = true;
  };
  const unsubscribe = router.onToolsChanged(() => {
    if (initialized) server.sendToolListChanged().catch(() => {});
  });
  const previousOnClose = server.onclose;
  server.onclose = () => {
    unsubscribe();
    previousOnClose?.();
  };
  return server;
}
