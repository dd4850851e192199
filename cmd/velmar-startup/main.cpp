// velmar-startup: starts the product's main executable at log-on.
int main() { return 1; }
